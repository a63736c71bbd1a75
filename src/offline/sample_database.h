// The sample shop database the command line uses when no database is
// given: customers, products and a year of orders, generated the same way
// every time.
#pragma once

#include <string>

namespace orvane::offline {

// Creates the SQLite database at path unless a complete one is there.
// Throws Error naming the path when it cannot be written.
void EnsureSampleDatabase(const std::string& path);

}  // namespace orvane::offline
