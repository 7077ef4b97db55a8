// One running instance per user session: the start check that decides a launch's role, and the
// first instance's hold on the guard, through which later launches hand their command line over.
// Windows: named mutex + hidden hand-over window + WM_COPYDATA. Linux: a lock file (flock) and a
// Unix socket in the user's runtime folder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vorla::platform {

enum class InstanceRole {
  first,          // holds the guard and receives hand-overs
  forwarded,      // handed its command line to the running instance, which acknowledged it
  independent,    // another instance holds the guard but cannot be reached; runs on its own
  not_delivered,  // a running instance was found but did not take the hand-over; ends with
                  // NOT_DELIVERED_STATUS after its warning
};

// The exit status of a launch whose hand-over was not taken: not 0, which says it was, and not the
// status of a failed start-up, since nothing of the program was started.
inline constexpr int NOT_DELIVERED_STATUS = 1;

// Receives one hand-over's payload (the bytes before its NUL), on the UI thread, one at a time.
// The launch that sent it waits until this returns.
using HandoverReceiver = std::function<void(std::string_view payload)>;
// Queues work for the UI thread; safe from any thread.
using UiPoster = std::function<void(std::function<void()>)>;

// The first instance's guard: held until destroyed (on the UI thread, at exit).
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  // Hand-overs reach the receiver from now on (Windows: from the window's creation already).
  virtual void serve(UiPoster post_to_ui) = 0;
};

struct InstanceClaim {
  InstanceRole role = InstanceRole::first;
  std::unique_ptr<InstanceGuard> guard;  // first instance only; empty when the OS refused its objects
  // Why the guard could not be used, when that made this launch run on its own or end without
  // handing over: one line, to be shown, never silently.
  std::string warning;
};

// The start check. `payload` builds this launch's hand-over; it is asked only when a running
// instance has been found. A forwarding launch returns once the running instance has processed
// the hand-over; one that it does not take within a generous time limit is not_delivered.
InstanceClaim claim_single_instance(std::string_view identifier, const std::function<std::string()>& payload,
                                    HandoverReceiver receiver);

// The start check of this process's own launch, which hands over its working directory and
// arguments. It needs nothing of the application, so it can run before the application exists (the
// Linux executable makes it before it loads the shell). Hand-overs go to `receiver` once it is set;
// set it before serve() (Windows: before the thread next pumps its messages).
struct LaunchClaim {
  InstanceClaim claim;
  std::shared_ptr<HandoverReceiver> receiver;
};
LaunchClaim claim_for_launch(std::string_view identifier);

}  // namespace vorla::platform
