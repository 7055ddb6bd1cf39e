#pragma once
// What the hand-overs (services.cpp) and the reads of the held files (reads.cpp) share.
#include <sys/stat.h>

#include <cstdint>
#include <memory>

#include "services/services.h"

namespace services {

std::int64_t age_seconds(const Held& h, platform::MonoTime now);
// A file's metadata as the offer keeps them and the read compares them.
FileFacts facts_of(const struct stat& st);
// The reads under way and the fetches waiting for them, for Pending to share.
std::shared_ptr<Reading> make_reading();

}  // namespace services
