// Console signals: Ctrl+C and Ctrl+Break interrupt; closing the console,
// logging off and shutting down terminate. For the last three Windows ends
// the process once the handler returns, so the handler waits there while the
// program shuts down cleanly and ends the process itself.
#include <windows.h>

#include <atomic>

#include "platform/signals.h"

namespace platform {
namespace {

std::atomic<StopSignals*> registered{nullptr};

BOOL WINAPI onConsoleEvent(DWORD event) {
  StopSignals* s = registered.load();
  if (s == nullptr) return FALSE;  // the default: end the process
  if (s->context()->Done()) s->second()->Cancel();
  s->context()->Cancel();
  bool terminate = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (terminate) ::Sleep(INFINITE);  // the program exits while we wait
  return TRUE;
}

}  // namespace

struct StopSignals::Watch {};

errors::Result<std::unique_ptr<StopSignals>> StopSignals::Register() {
  auto ctx = Context::WithCancel(Context::Background());
  if (!ctx) return errors::Fail(ctx.error());
  auto second = Context::WithCancel(Context::Background());
  if (!second) return errors::Fail(second.error());
  std::unique_ptr<StopSignals> s(new StopSignals(*ctx, *second));
  registered.store(s.get());
  if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    registered.store(nullptr);
    DWORD code = ::GetLastError();
    return errors::Fail(errors::Error::New("console handler: error " + std::to_string(code)));
  }
  return s;
}

StopSignals::StopSignals(ContextPtr ctx, ContextPtr second) : ctx_(std::move(ctx)), second_(std::move(second)) {}

StopSignals::~StopSignals() {
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  registered.store(nullptr);
  ctx_->Cancel();
  second_->Cancel();
}

}  // namespace platform
