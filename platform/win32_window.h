// Windows and their message queues, as far as a hidden window that receives
// device-change and power broadcasts needs them.
//
//   plat::WNDCLASSEXW wc{sizeof wc}; wc.lpfnWndProc = proc; wc.lpszClassName = u"Name";
//   plat::RegisterClassExW(&wc);
//   plat::HWND w = plat::CreateWindowExW(0, u"Name", u"", plat::WS_THICKFRAME, ...);
//   plat::MSG msg;
//   while (plat::GetMessageW(&msg, w, 0, 0) > 0) { plat::TranslateMessage(&msg); plat::DispatchMessageW(&msg); }
//
// A window belongs to the thread that created it: messages posted to it are
// taken by that thread's GetMessageW, and broadcasts sent to it (device changes,
// power) run its window procedure inside that thread's GetMessageW. A thread's
// windows are destroyed when the thread ends.
#pragma once

#include "platform/win32_module.h"
#include "platform/win32_types.h"

namespace plat {

struct HMENU__;
using HMENU = HMENU__*;
using HICON = HANDLE;
using HCURSOR = HANDLE;
using HBRUSH = HANDLE;
using WPARAM = ULONG_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

struct WNDCLASSEXW {
  UINT cbSize;  // sizeof(WNDCLASSEXW)
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_POWERBROADCAST = 0x0218;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_THICKFRAME = 0x00040000;  // a sizing frame
inline constexpr DWORD WS_SIZEBOX = WS_THICKFRAME;
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

// An atom (non-zero) on success, 0 on failure (ERROR_CLASS_ALREADY_EXISTS for a
// class name registered before).
ATOM RegisterClassExW(const WNDCLASSEXW* window_class);

// A window of a registered class (ERROR_CANNOT_FIND_WND_CLASS otherwise), owned
// by the calling thread; never shown on this machine.
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param);

// Sends WM_DESTROY to the window procedure, then removes the window.
BOOL DestroyWindow(HWND window);

// Takes the next message of the calling thread for `window` (any of its windows
// when null), first running the procedure for every broadcast sent meanwhile.
// Returns 0 for WM_QUIT, -1 for a window that is not the thread's, else non-zero.
BOOL GetMessageW(MSG* msg, HWND window, UINT filter_min, UINT filter_max);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void PostQuitMessage(int exit_code);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace plat
