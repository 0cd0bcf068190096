// StopSignals: while it lives, the interrupt and terminate signals (SIGINT and
// SIGTERM; on Windows Ctrl+C and Ctrl+Break, and closing the console, logging
// off and shutting down) end a cancellation context instead of the process.
// Make it on the main thread before the threads that should not see the
// signals start; its destruction gives the signals their default effect back.
#pragma once

#include <memory>

#include "platform/task/context.h"

namespace platform {

#ifdef _WIN32
// The class of the hidden window through which Windows tells the program of
// a logoff or shutdown (WM_ENDSESSION).
inline constexpr wchar_t kSessionWindowClass[] = L"korvale-session-end";
#endif

class StopSignals {
 public:
  // Registers for the signals; the returned context ends at the first one.
  static errors::Result<std::unique_ptr<StopSignals>> Register();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();  // ends the registration and cancels the context

  const ContextPtr& context() const { return ctx_; }
  // Ends at the second signal: for a caller that offers "press again to force".
  const ContextPtr& second() const { return second_; }

  // The system's side of the registration.
  struct Watch;

 private:
  StopSignals(ContextPtr ctx, ContextPtr second);

  ContextPtr ctx_;
  ContextPtr second_;
  std::unique_ptr<Watch> watch_;
};

}  // namespace platform
