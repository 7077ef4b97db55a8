// The page-to-native-to-page round trip of a trivial page call ("plugin:app|version" from the
// local origin in "main", through the host's bridge, page-call extension, access check and
// dispatch) beside a bare WebKit script-message round trip with a reply, in one run. Both are
// timed in their pages with performance.now(), which WebKit coarsens to a millisecond: so the
// calls are timed in batches, and a batch's time over its calls is one per-call sample. The two
// sides take turns, one round at a time, so neither runs while the other is measured, and each
// pair of rounds gives one ratio: their median and spread say how sure the figure is.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/support/spread.h"
#include "config/app_configuration.h"
#include "host/app.h"
#include "host/gtk/load_backend.h"

namespace {

using vorla::host::Json;

constexpr int ROUNDS = 8;    // per side
constexpr int CALLS = 2000;  // measured calls per round
constexpr int BATCH = 100;   // calls per timed batch
constexpr int WARMUP = 200;

// `measure(roundTrip)` makes the calls one after the other; it answers the per-call time of each
// batch and the round's total, in milliseconds.
constexpr char PAGE[] = R"(<!doctype html><meta charset="utf-8"><script>
async function measure(roundTrip) {
  for (let i = 0; i < @WARMUP@; i++) await roundTrip();
  const samples = [];
  const start = performance.now();
  for (let batch = 0; batch < @CALLS@ / @BATCH@; batch++) {
    const t = performance.now();
    for (let i = 0; i < @BATCH@; i++) await roundTrip();
    samples.push((performance.now() - t) / @BATCH@);
  }
  return { samples, total: performance.now() - start };
}
</script>)";

std::string page() {
  std::string text = PAGE;
  for (auto [name, value] : {std::pair{"@WARMUP@", WARMUP}, {"@CALLS@", CALLS}, {"@BATCH@", BATCH}}) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
      text.replace(at, std::string_view(name).size(), std::to_string(value));
    }
  }
  return text;
}

constexpr char HOST_ROUND[] =
    "measure(() => __SHELL__.core.invoke('plugin:app|version'))"
    ".then((r) => __SHELL__.event.emit('bench://round', r))";
constexpr char BARE_ROUND[] =
    "measure(() => webkit.messageHandlers.bench.postMessage('plugin:app|version'))"
    ".then((r) => webkit.messageHandlers.bench.postMessage(r))";

struct Side {
  std::vector<double> samples;        // ms per call, one per batch
  std::vector<double> round_medians;  // ms per call, one per round
  double total = 0;                   // ms, all rounds
  int rounds = 0;

  void add(const Json& round) {
    std::vector<double> these;
    for (const auto& s : round.at("samples")) these.push_back(s.get<double>());
    samples.insert(samples.end(), these.begin(), these.end());
    round_medians.push_back(vorla::bench::spread(std::move(these)).median);
    total += round.at("total").get<double>();
    ++rounds;
  }
  double median() const { return vorla::bench::spread(samples).median; }
  double mean() const { return rounds ? total / (double(rounds) * CALLS) : 0; }
};

struct Bench {
  // Only one side when a profile or a CPU-time count of that side is wanted.
  bool run_host = true;
  bool run_bare = true;
  vorla::host::App* app = nullptr;
  GtkWidget* bare_window = nullptr;
  WebKitWebView* bare_view = nullptr;
  int ready = 0;
  Side host;
  Side bare;

  // Host first, then bare, alternating, until both sides have all their rounds.
  void next_round() {
    const int host_rounds = run_host ? ROUNDS : 0;
    const int bare_rounds = run_bare ? ROUNDS : 0;
    if (host.rounds == host_rounds && bare.rounds == bare_rounds) {
      gtk_widget_destroy(bare_window);
      app->window("main")->close();
      return;
    }
    if (host.rounds < host_rounds && (host.rounds <= bare.rounds || bare.rounds == bare_rounds)) {
      app->window("main")->evaluate_script(HOST_ROUND);
    } else {
      webkit_web_view_evaluate_javascript(bare_view, BARE_ROUND, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }
  void on_ready() {
    if (++ready == 2) next_round();
  }
};

// The bare side: a plain web view with a script-message handler that replies at once.
gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  if (jsc_value_is_string(value)) {
    g_autoptr(JSCValue) answer = jsc_value_new_string(jsc_value_get_context(value), "0.1.2");
    webkit_script_message_reply_return_value(reply, answer);
    return TRUE;
  }
  g_autofree char* json = jsc_value_to_json(value, 0);
  g_autoptr(JSCValue) done = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, done);
  bench->bare.add(Json::parse(json));
  bench->next_round();
  return TRUE;
}

void on_bare_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Bench*>(data)->on_ready();
}

void open_bare_window(Bench& bench, const std::string& html) {
  // Set up as the host sets up its own web context (sandboxed web process).
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  g_signal_connect(content, "script-message-with-reply-received", G_CALLBACK(on_bare_message), &bench);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_bare_loaded), &bench);

  bench.bare_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(bench.bare_window), 800, 600);
  gtk_container_add(GTK_CONTAINER(bench.bare_window), view);
  gtk_widget_show_all(bench.bare_window);
  bench.bare_view = WEBKIT_WEB_VIEW(view);
  webkit_web_view_load_html(bench.bare_view, html.c_str(), "http://localhost/");
}

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  // "host", "bare" or "none" runs only that side (or neither: the cost of the two windows alone),
  // for a CPU-time count or a profile of one side under `perf`.
  if (argc > 1) {
    const std::string_view only = argv[1];
    if (only != "host" && only != "bare" && only != "none") {
      std::fprintf(stderr, "usage: %s [host|bare|none]\n", argv[0]);
      return 2;
    }
    bench.run_host = only == "host";
    bench.run_bare = only == "bare";
  }
  auto config = vorla::config::build_configuration();
  if (!config) {
    std::fprintf(stderr, "configuration: %s\n", config.error().message.c_str());
    return 1;
  }
  const std::string html = page();
  auto backend = vorla::host::load_backend_module(VORLA_HOST_MODULE_PATH);
  if (!backend) {
    std::fprintf(stderr, "backend: %s\n", backend.error().message.c_str());
    return 1;
  }
  vorla::host::Builder builder;
  builder.backend(std::move(*backend));
  builder.assets({{"/index.html", html}});
  builder.setup([&](vorla::host::App& app) -> vorla::Result<> {
    bench.app = &app;
    app.listen("bench://ready", [&](const Json&) { bench.on_ready(); });
    app.listen("bench://round", [&](const Json& round) {
      bench.host.add(round);
      bench.next_round();
    });
    vorla::host::WindowSpec spec;
    spec.label = "main";
    spec.url = "vorla-app://localhost/index.html";
    spec.title = "bridge round trip";
    spec.inner_size = {800, 600};
    spec.init_scripts = {"addEventListener('load', () => __SHELL__.event.emit('bench://ready'))"};
    if (auto created = app.create_window(spec); !created) return std::unexpected(created.error());
    open_bare_window(bench, html);
    return {};
  });
  auto status = builder.run(*config);
  if (!status) {
    std::fprintf(stderr, "host: %s\n", status.error().message.c_str());
    return 1;
  }
  if (bench.host.rounds != (bench.run_host ? ROUNDS : 0) || bench.bare.rounds != (bench.run_bare ? ROUNDS : 0)) {
    std::fprintf(stderr, "incomplete: %d host rounds, %d bare rounds\n", bench.host.rounds, bench.bare.rounds);
    return 1;
  }
  if (!bench.run_host || !bench.run_bare) {
    std::printf("%d rounds x %d calls per side, host side %s, bare side %s\n", ROUNDS, CALLS,
                bench.run_host ? "run" : "not run", bench.run_bare ? "run" : "not run");
    return 0;
  }
  double host_median = bench.host.median() * 1000;
  double bare_median = bench.bare.median() * 1000;
  std::printf("sequential calls: %d rounds x %d per side, timed in batches of %d (after %d warm-up calls each round)\n",
              ROUNDS, CALLS, BATCH, WARMUP);
  std::printf("bare script-message round trip: median %.1f us/call, mean %.1f us/call\n", bare_median,
              bench.bare.mean() * 1000);
  std::printf("host bridge round trip:         median %.1f us/call, mean %.1f us/call\n", host_median,
              bench.host.mean() * 1000);
  const auto ratio = vorla::bench::ratio_spread(bench.host.round_medians, bench.bare.round_medians);
  std::printf("ratio host/bare: median %.2fx, p10 .. p90 %.2f .. %.2fx over %d round pairs; of all calls' means %.2fx"
              " (goal: at most 1.10x)\n",
              ratio.median, ratio.p10, ratio.p90, ROUNDS, bench.host.mean() / bench.bare.mean());
  return 0;
}
