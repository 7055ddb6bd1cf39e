#include "platform/linux/update_installer.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/held_temp.h"

namespace linux_adapters {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// The temporary file of an install: this prefix and mkostemp's six characters.
constexpr std::string_view TEMP_PREFIX = ".velsor-inbox-update-";

bool is_temp_name(std::string_view name) {
  if (!name.starts_with(TEMP_PREFIX) || name.size() != TEMP_PREFIX.size() + 6) return false;
  for (char c : name.substr(TEMP_PREFIX.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// What decides whether an ELF file can run here: its class (32 or 64 bits), byte order and
// machine.
struct ElfKind {
  unsigned char elf_class = 0;
  unsigned char data = 0;
  std::uint16_t machine = 0;
  bool operator==(const ElfKind&) const = default;
};

// The header's kind, or none when `header` is not the start of an ELF program (a file of
// another format, a header cut short, an object or core file rather than something to start).
std::optional<ElfKind> elf_kind(std::string_view header) {
  if (header.size() < EI_NIDENT || header.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG))
    return std::nullopt;
  ElfKind k{static_cast<unsigned char>(header[EI_CLASS]), static_cast<unsigned char>(header[EI_DATA])};
  std::size_t size = k.elf_class == ELFCLASS64 ? sizeof(Elf64_Ehdr)
                     : k.elf_class == ELFCLASS32 ? sizeof(Elf32_Ehdr)
                                                 : 0;
  if (size == 0 || header.size() < size || (k.data != ELFDATA2LSB && k.data != ELFDATA2MSB))
    return std::nullopt;
  // e_type and e_machine are the two half-words after e_ident in both classes.
  auto half = [&](std::size_t at) {
    auto b0 = static_cast<std::uint8_t>(header[at]), b1 = static_cast<std::uint8_t>(header[at + 1]);
    return static_cast<std::uint16_t>(k.data == ELFDATA2LSB ? b0 | (b1 << 8) : (b0 << 8) | b1);
  };
  std::uint16_t type = half(EI_NIDENT);
  if (type != ET_EXEC && type != ET_DYN) return std::nullopt;
  k.machine = half(EI_NIDENT + 2);
  return k;
}

std::string describe(const ElfKind& k) {
  return "machine " + std::to_string(k.machine) + (k.elf_class == ELFCLASS64 ? ", 64-bit" : ", 32-bit") +
         (k.data == ELFDATA2LSB ? ", little-endian" : ", big-endian");
}

// The running program's own kind, from the file it was started from (still readable through
// /proc/self/exe after an update has replaced it).
std::expected<ElfKind, std::string> own_kind() {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("this program's own file could not be read: " + errno_text(errno));
  std::array<char, sizeof(Elf64_Ehdr)> buf{};
  ssize_t n;
  do n = ::pread(fd, buf.data(), buf.size(), 0);
  while (n < 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  if (n < 0) return std::unexpected("this program's own file could not be read: " + errno_text(e));
  auto k = elf_kind(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  if (!k) return std::unexpected("this program's own file is not an ELF program");
  return *k;
}

// Whether `package` is a program this machine starts as it starts this one, so that a package
// of another platform, signed and all, never takes the place of one that runs.
std::expected<void, std::string> runs_here(std::string_view package) {
  auto own = own_kind();
  if (!own) return std::unexpected(own.error());
  auto kind = elf_kind(package);
  if (!kind) return std::unexpected("the update package is not a Linux program");
  if (*kind != *own)
    return std::unexpected("the update package is a program for another kind of computer (" +
                           describe(*kind) + "; this program is " + describe(*own) + ")");
  return {};
}

// Whether the folder's own permission bits let this user add and remove files in it. Read
// from the bits rather than asked of the kernel alone, so that a folder kept read-only (an
// installation of the package manager) is refused even when the process could override it.
bool folder_writable(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return false;
  if (st.st_uid == ::geteuid()) return st.st_mode & S_IWUSR;
  bool in_group = st.st_gid == ::getegid();
  if (!in_group) {
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0 && ::getgroups(n, groups.data()) == n)
      for (gid_t g : groups) in_group |= g == st.st_gid;
  }
  return in_group ? (st.st_mode & S_IWGRP) : (st.st_mode & S_IWOTH);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string FileInstaller::own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string FileInstaller::folder() const {
  std::string dir = std::filesystem::path(path_).parent_path().string();
  return dir.empty() ? "." : dir;
}

std::expected<struct stat, std::string> FileInstaller::replaceable() const {
  if (path_.empty()) return std::unexpected("the installed application could not be found");
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0)
    return std::unexpected("the installed application " + path_ + " cannot be read: " + errno_text(errno));
  if (!folder_writable(folder()))
    return std::unexpected("the folder " + folder() +
                           " cannot be written by this user; an installation managed by the "
                           "system's package manager is updated through it");
  return st;
}

std::expected<void, std::string> FileInstaller::can_install() const {
  if (auto st = replaceable(); !st) return std::unexpected(st.error());
  return {};
}

std::expected<void, std::string> FileInstaller::install(std::string_view package) {
  std::lock_guard lock(install_);
  // Asked again, since the folder may have changed while the package was on its way; the
  // installed file's mode is the new one's.
  auto st = replaceable();
  if (!st) return std::unexpected(st.error());
  std::string dir = folder();

  if (auto ok = runs_here(package); !ok) return ok;
  // What installs killed before their rename left: each can be as large as a package.
  core::remove_unheld(dir, is_temp_name);

  auto made = core::HeldTemp::make(
      [&dir](std::string& path) {
        path = dir + "/" + std::string(TEMP_PREFIX) + "XXXXXX";
        return ::mkostemp(path.data(), O_CLOEXEC);
      },
      hooks_.made);
  if (!made)
    return std::unexpected("the update could not be written to " + dir + ": " + made.error());
  core::HeldTemp& tmp = **made;

  if (!write_all(tmp.fd(), package))
    return std::unexpected("the update could not be written to " + dir + ": " + errno_text(errno));
  if (::fchmod(tmp.fd(), st->st_mode & 07777) != 0)
    return std::unexpected("the update's mode could not be set: " + errno_text(errno));
  if (::fsync(tmp.fd()) != 0 || !tmp.close_now())
    return std::unexpected("the update could not be written to " + dir + ": " + errno_text(errno));
  if (hooks_.before_rename) hooks_.before_rename();
  if (::rename(tmp.path().c_str(), path_.c_str()) != 0)
    return std::unexpected("the update could not replace " + path_ + ": " + errno_text(errno));
  tmp.keep();
  // The rename itself must reach the disk for the next start to find the new file.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, std::string> FileInstaller::startable() const {
  struct stat st {};
  if (path_.empty() || ::stat(path_.c_str(), &st) != 0)
    return std::unexpected("the installed application " + path_ + " is missing");
  if (!S_ISREG(st.st_mode) || ::access(path_.c_str(), X_OK) != 0)
    return std::unexpected("the installed application " + path_ + " is not executable");
  return {};
}

std::expected<void, std::string> FileInstaller::restart() {
  if (auto ok = startable(); !ok) return ok;
  request_restart_();
  return {};
}

}  // namespace linux_adapters
