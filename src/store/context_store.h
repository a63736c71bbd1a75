// The user's context text and custom instructions: the file they persist
// in and the process-wide current texts the answer step reads on every run.
#pragma once

#include <string>
#include <string_view>

#include "common/value.h"

namespace orvane::store {

inline constexpr const char* kContextFile = "context.json";
inline constexpr const char* kContextPromptKey = "context_prompt";
inline constexpr const char* kCustomInstructionsKey = "custom_instructions";

struct ContextFile {
  enum class Source { kFile, kMissing, kUnusable };
  Source source = Source::kMissing;
  Map values;           // the parsed object (kFile only)
  std::string problem;  // why the file is unusable (kUnusable only)
};

// Checks stored text: a JSON object with both text members is kFile with
// its members, anything else kUnusable with the reason.
ContextFile ParseContextText(std::string_view text);

// Reads the store file. A missing file is kMissing; one that cannot be
// read, is not a JSON object, or lacks either text member is kUnusable
// with the reason, so the caller can fall back to the defaults.
ContextFile ReadContextFile(const std::string& path);

// Writes values as one JSON line (Python's default json form) by writing a
// temporary file beside it (a name unique to this process and call) and
// renaming it over the old one, so a crash mid-write leaves the old file
// whole and a reader sees either the old or the new file, never a mix.
// Writers are serialised within the process and, through an advisory lock
// on "<path>.lock", across processes. A present file that is not a usable
// store (malformed JSON, wrong members) is first moved aside to
// "<path>.malformed-<time>-<pid>" so nothing of it is lost. Throws Error
// with the OS's reason; the old file stays as it was.
void WriteContextFile(const std::string& path, const Map& values);

// Sets one member under the same lock: the file's current members (or
// `fallback` when there is no usable file) with key set to value, written
// as WriteContextFile does. Members other writers stored meanwhile are
// kept. Returns the map written.
Map UpdateContextFile(const std::string& path, const std::string& key, const Value& value,
                      const Map& fallback);

struct ContextTexts {
  std::string context_prompt;
  std::string custom_instructions;
};

// The texts the answer step uses; thread-safe.
ContextTexts CurrentContext();
void SetCurrentContext(ContextTexts texts);

}  // namespace orvane::store
