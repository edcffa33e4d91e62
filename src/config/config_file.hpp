#pragma once

// The configuration file is shared: the running node records its coordinator's replies and the
// end of its session in it while `login`, `logout` and `setup` may change it from other
// processes. Every writer goes through `update_config_file`, so no change is lost to a writer that
// read the file before it and wrote after it.

#include <filesystem>
#include <functional>
#include <optional>

#include "config/config.hpp"
#include "platform/result.hpp"

namespace vesk {

// Changes the keys its writer owns in the record read from the file (empty when there is no file;
// setting a record there creates the file). A failure leaves the file as it is and becomes the
// update's error.
using ConfigEdit = std::function<Status(std::optional<Config>& file)>;

// Holding an exclusive lock on "<file>.lock" beside the file: reads the file again, lets `edit`
// change the record, and writes the result when it differs from what was read (pretty-printed,
// owner-only) through a temporary of its own beside the file, flushed to disk and renamed over the
// file. Updates from any process or thread take turns, each applied to the result of the last.
// Fails with the load error of a file that cannot be read, the edit's error, or the operating
// system's message for the step that failed; a temporary left by a failed write is removed.
Status update_config_file(const std::filesystem::path& path, const ConfigEdit& edit);

}  // namespace vesk
