/*
 * Finds the user's SSH folder and agent pipe, and carries raw bytes to and from that agent. A
 * successful open yields a connection that owns the pipe handle until it is destroyed or moved
 * from. Reads and writes block until the whole span is done or a call fails, and add no message
 * framing, so the caller must know how many bytes to expect.
 */
#include "platform/ssh_user.hpp"

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <utility>

namespace orbisk::platform {

std::filesystem::path user_ssh_folder() {
  // Windows's OpenSSH client reads %USERPROFILE%\.ssh; the variable is read
  // in UTF-16 so that a profile folder outside the ANSI code page works.
  DWORD needed = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  if (needed == 0) return {};
  std::wstring profile(needed, L'\0');
  // The first call's count includes the terminating null, this one's does not: for C:\Users\me,
  // needed is 12 and length 11. A length of needed or more means the value grew between the calls.
  const DWORD length = GetEnvironmentVariableW(L"USERPROFILE", profile.data(), needed);
  if (length == 0 || length >= needed) return {};
  profile.resize(length);
  return std::filesystem::path(profile) / L".ssh";
}

std::string ssh_agent_address() { return R"(\\.\pipe\openssh-ssh-agent)"; }

namespace {

std::error_code agent_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }
HANDLE pipe_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

Expected<AgentConnection, std::error_code> AgentConnection::open(const std::string& address) {
  // A busy pipe (every instance taken) is waited for a little, as
  // Windows's own ssh does; the wait as a whole is bounded by the caller.
  for (int attempt = 0; attempt < 5; ++attempt) {
    HANDLE pipe = CreateFileA(address.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return AgentConnection(reinterpret_cast<std::intptr_t>(pipe));
    if (GetLastError() != ERROR_PIPE_BUSY) return unexpected(agent_error());
    // A successful wait reserves nothing: another client may take the freed instance first, so the
    // open is tried again.
    if (!WaitNamedPipeA(address.c_str(), 1000)) return unexpected(agent_error());
  }
  return unexpected(std::make_error_code(std::errc::device_or_resource_busy));
}

// The -1 left behind keeps the moved-from object's destructor from closing the handle.
AgentConnection::AgentConnection(AgentConnection&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

AgentConnection::~AgentConnection() {
  if (handle_ != -1) CloseHandle(pipe_of(handle_));
}

Expected<void, std::error_code> AgentConnection::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(pipe_of(handle_), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                   nullptr)) {
      return unexpected(agent_error());
    }
    done += written;
  }
  return {};
}

Expected<void, std::error_code> AgentConnection::read_exact(std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD got = 0;
    if (!ReadFile(pipe_of(handle_), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got, nullptr)) {
      return unexpected(agent_error());
    }
    // Without this, a successful read of no bytes would repeat forever.
    if (got == 0) return unexpected(std::make_error_code(std::errc::connection_reset));
    done += got;
  }
  return {};
}

}  // namespace orbisk::platform

