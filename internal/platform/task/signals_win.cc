// Console signals: Ctrl+C and Ctrl+Break interrupt; closing the console,
// logging off and shutting down terminate. For the last three Windows ends
// the process once the handler returns, so the handler waits there while the
// program shuts down cleanly and ends the process itself.
//
// A program that loads user32 (the TLS library does) gets no console event
// for logoff and shutdown: Windows tells its top-level windows instead. So a
// hidden window, on a thread of its own, hears WM_ENDSESSION and does what
// the console handler does for them.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/task/signals.h"

namespace platform {
namespace {

std::atomic<StopSignals*> registered{nullptr};

// Stops the program; true when registered. For a terminating event it does
// not return: the program exits while it waits.
bool stop(bool terminate) {
  StopSignals* s = registered.load();
  if (s == nullptr) return false;
  if (s->context()->Done()) s->second()->Cancel();
  s->context()->Cancel();
  if (terminate) ::Sleep(INFINITE);
  return true;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  bool terminate = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  return stop(terminate) ? TRUE : FALSE;  // FALSE: the default, end the process
}

LRESULT CALLBACK onWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION: return TRUE;  // the session may end: we stop when it does
    case WM_ENDSESSION:
      if (wparam) stop(true);
      return 0;
    default: return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// The hidden window and its message loop, started once and kept for the
// process's life. Waits until the window exists.
void startSessionWindow() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::mutex mu;
    std::condition_variable made;
    bool ready = false;
    std::thread([&] {
      WNDCLASSW window_class{};
      window_class.lpfnWndProc = onWindowMessage;
      window_class.hInstance = ::GetModuleHandleW(nullptr);
      window_class.lpszClassName = kSessionWindowClass;
      ::RegisterClassW(&window_class);
      // Top-level (not message-only: those hear no session messages), never shown.
      HWND window = ::CreateWindowExW(0, kSessionWindowClass, L"korvale-tunnel", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                      nullptr, window_class.hInstance, nullptr);
      {
        std::lock_guard lock(mu);  // held while notifying: the waiter's locals go once it returns
        ready = true;
        made.notify_one();
      }
      if (window == nullptr) return;  // no window station: no session to end
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    }).detach();
    std::unique_lock lock(mu);
    made.wait(lock, [&] { return ready; });
  });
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
  startSessionWindow();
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
