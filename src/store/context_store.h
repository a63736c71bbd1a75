// The user's context text and custom instructions: the file they persist
// in and the process-wide current texts the answer step reads on every run.
#pragma once

#include <string>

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

// Reads the store file. A missing file is kMissing; one that cannot be
// read, is not a JSON object, or lacks either text member is kUnusable
// with the reason, so the caller can fall back to the defaults.
ContextFile ReadContextFile(const std::string& path);

// Writes values as one JSON line (Python's default json form) by writing a
// temporary file beside it and renaming it over the old one, so a crash
// mid-write leaves the old file whole. Throws Error with the OS's reason.
void WriteContextFile(const std::string& path, const Map& values);

struct ContextTexts {
  std::string context_prompt;
  std::string custom_instructions;
};

// The texts the answer step uses; thread-safe.
ContextTexts CurrentContext();
void SetCurrentContext(ContextTexts texts);

}  // namespace orvane::store
