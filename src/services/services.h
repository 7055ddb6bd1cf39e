#pragma once
// The hand-over of text and files from other programs to a new message: the files are checked
// against the mail service's limits, held for 120 seconds and fetched once by the page.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/locked.h"
#include "core/thread.h"
#include "platform/clock.h"
#include "platform/command_channel.h"
#include "platform/menu_bar.h"

namespace services {

inline constexpr std::size_t MAX_FILES = 20;
inline constexpr std::uint64_t MAX_TOTAL_BYTES = 25'165'824;  // 24 MiB
inline constexpr std::int64_t HOLD_SECONDS = 120;
inline constexpr std::size_t MAX_TEXT_CHARS = 200'000;
inline constexpr const char* GONE = "That file is no longer available.";
inline constexpr const char* CHANGED = "the file changed after it was offered";
// Hand-overs whose files have not all answered, at once: each from its acceptance until its
// thread has looked at every file (or it was given up and its thread came back); one that
// only waits for the main loop no longer counts. Each holds one thread, so a caller who names
// files on a share that never answers ties up this many threads and no more: every hand-over
// past them is refused, and nothing of it is kept.
inline constexpr std::size_t MAX_HAND_OVERS = 8;
// A hand-over whose file gives no answer in this long (on the application's clock, counted
// from the answer of the file before it, or from its acceptance) is given up, so that the ones
// after it reach the page; what its files say later is dropped. A slow share that goes on
// answering is waited for.
inline constexpr std::chrono::seconds LOOK_LIMIT{5};
// Files being read for the page at once. Each read holds a thread of its own, so a share that
// stops answering after the offer ties up this many threads and no more. Fetches past those
// wait their turn, in the order they came, without a thread of their own; every held file can
// wait so, since a waiting fetch is a held file taken off the list and costs no more than it did.
inline constexpr std::size_t MAX_READS = 4;
// Reads under way and answers the page has not yet taken whole may together hold this many
// bytes: one hand-over's worth read ahead while the page still takes the one before. A fetch
// that would pass it waits its turn for the page, however long that takes; with nothing held a
// fetch always starts, so no file waits for ever.
inline constexpr std::uint64_t READ_AHEAD_BYTES = 2 * MAX_TOTAL_BYTES;
// Reads that hold every place and of which none has given a byte, started or ended in this
// long (on the application's clock) are taken for a share that stopped answering: the fetches
// waiting behind them are refused, and so is every fetch that comes while it lasts. A refused
// fetch's file stays held, in its place, for a later try. A slow share that goes on giving
// bytes is waited for, and so is a page that has not taken its answers.
inline constexpr std::chrono::seconds READ_LIMIT{10};

struct Request {
  std::vector<std::string> files;  // local paths, in the order given
  std::optional<std::string> text;  // only when there are no files
};

// What tells one version of a file from another: a path swapped for a link to another file
// has another device or inode, and a write moves the change time even when the
// modification time is put back.
struct Stamp {
  std::uint64_t device = 0, inode = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// A file's metadata as the offer reads it (links followed).
struct FileFacts {
  bool regular = false;
  std::uint64_t size = 0;
  Stamp stamp;
};

// Reads a path's metadata; the failure is the system's reason. It may wait as long as the
// file system does, so it never runs on the main thread or under a lock.
using Inspector = std::function<std::expected<FileFacts, std::string>(const std::string& path)>;
std::expected<FileFacts, std::string> inspect_file(const std::string& path);

struct Held {
  std::string path;
  std::string id;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  platform::MonoTime created;
  Stamp stamp;  // as offered; the fetch hands out only this version of the file
  std::uint64_t order = 0;  // its place among the held files, which keep the order offered
};

using FileBytes = std::expected<std::vector<std::uint8_t>, std::string>;
// Called by a read for every piece of the file it has read: a share that gives bytes is
// answering, however slowly.
using Progress = std::function<void()>;
// Reads a held file's bytes, only while it is still the version that was offered; the failure
// is "{name}: {reason}". It may wait as long as the file system does, so it runs on a thread
// of the read's own.
using Reader = std::function<FileBytes(const Held& held, const Progress& progress)>;
FileBytes read_held(const Held& held, const Progress& progress = {});
// Where the answer of one fetch goes: called once, at once or from the read's thread. With
// bytes comes `taken`, to be called once the page has taken them whole or never can (dropping
// it unanswered counts the same): until then the bytes count against READ_AHEAD_BYTES.
using FileAnswer = std::function<void(FileBytes bytes, platform::Taken taken)>;

// The hand-overs in hand, in the order they came (services.cpp), and the reads under way
// (reads.cpp).
struct Looking;
struct Reading;

struct Pending {
  Pending();
  ~Pending();
  core::Locked<std::vector<Held>> held;
  // How files are looked at and read, and where: replaceable before the first hand-over.
  Inspector inspect = inspect_file;
  Reader read = read_held;
  core::ThreadStarter start = core::try_spawn;
  // Shared with the hand-overs' and the reads' threads, which a hung file system may keep
  // past any answer.
  std::shared_ptr<Looking> looking;
  std::shared_ptr<Reading> reading;
};

// The application handle the provider acts for; set once by the setup step.
inline std::atomic<core::App*> APP{nullptr};

// The MIME type of a file by the extension of its name.
std::string mime_for(std::string_view name);
// The request that a hand-over carries: its local file URIs as paths (others are passed
// over), or its text when there are none. Only what is used is read: the paths up to one past
// the files looked at (so that the note about the rest can be made), and of the text its
// first 200,000 characters, or up to its first byte that starts no character.
Request read_hand_over(const platform::HandOver& hand_over);
// Takes a hand-over of the request's files and text to the page, or refuses it with the
// reason (too many in hand, no thread for it, no ids for its files); a refused one leaves
// nothing behind. Main thread; returns at once: the files are looked at on a thread of the
// hand-over's own, then held, the main window shown and the "compose" event sent on the main
// thread, in the order the hand-overs came.
std::expected<void, std::string> compose_email(core::App& app, Request request);
// The page's service_file: the bytes of a held file, once, and only while it is still the
// file that was offered. Returns at once; the file is read on a thread of its own, which
// answers, at once or once a place among the MAX_READS reads and room in READ_AHEAD_BYTES are
// free. Refused at once: an id not held (or held too long), and, while its file stays held, a
// fetch behind reads that gave no answer for READ_LIMIT; the waiting ones are refused then too.
void service_file(core::App& app, const std::string& id, FileAnswer answer);
// Sets APP and, on the main thread, registers the provider with the framework.
void register_provider(core::App& app);

}  // namespace services
