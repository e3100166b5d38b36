#include "platform/ssh_user.hpp"

#include <winsock2.h>
#include <windows.h>

#include <string>

namespace orbisk::platform {

std::filesystem::path user_ssh_folder() {
  // Windows's OpenSSH client reads %USERPROFILE%\.ssh; the variable is read
  // in UTF-16 so that a profile folder outside the ANSI code page works.
  DWORD needed = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  if (needed == 0) return {};
  std::wstring profile(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(L"USERPROFILE", profile.data(), needed);
  if (length == 0 || length >= needed) return {};
  profile.resize(length);
  return std::filesystem::path(profile) / L".ssh";
}

std::string ssh_agent_address() { return R"(\\.\pipe\openssh-ssh-agent)"; }

bool wait_for_agent_socket(std::intptr_t socket, bool for_reading, std::chrono::milliseconds limit) {
  WSAPOLLFD watched{static_cast<SOCKET>(socket), static_cast<SHORT>(for_reading ? POLLRDNORM : POLLWRNORM), 0};
  return WSAPoll(&watched, 1, static_cast<INT>(limit.count())) == 1;
}

}  // namespace orbisk::platform
