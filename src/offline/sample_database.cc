/*
 * Builds the SQLite shop database at a path, unless the file there already carries the current
 * version mark. The work goes into a neighbouring ".building" file, which takes the final name
 * only after its transaction has been committed and the connection closed, so an interrupted run
 * leaves nothing that IsComplete would accept. The rows come from fixed lists and one seeded
 * number sequence that customers and orders share, so an added or dropped draw shifts the data
 * generated after it.
 */
#include "offline/sample_database.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>

#include "common/errors.h"

namespace orvane::offline {
namespace {

// Order ids run from 1 to this number. Changing it does not touch files already marked complete;
// that takes a new kComplete as well.
constexpr int kOrders = 600;
constexpr const char* kComplete = "sample-1";  // bump to regenerate older files

// Runs a script of several statements and stops at the first that fails. The path serves only the
// error message, which is why callers pass the final name and not that of the temporary file.
void Exec(sqlite3* db, const std::string& sql, const std::string& path) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw Error("cannot write the sample database '" + path + "': " + msg);
  }
}

// A missing file, one that is no database, one without sample_info and one with another version
// all give false, which leads to a rebuild. The read-only open keeps the check from altering the
// file.
bool IsComplete(const std::string& path) {
  if (!std::filesystem::exists(path)) return false;
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM sample_info WHERE key = 'version'", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const auto* v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      // The text belongs to the statement, so it is compared before sqlite3_finalize; an SQL NULL
      // arrives as a null pointer.
      ok = v && std::string(v) == kComplete;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return ok;
}

// A small fixed pseudo-random sequence, so the sample is the same on every
// machine.
struct Sequence {
  unsigned long long state = 20240101;
  // Steps a linear congruential generator, with unsigned overflow serving as the modulus 2^64. The
  // shift drops the low 33 bits, which repeat soonest in such a generator. The result lies in 0 to
  // bound - 1, so bound must not be 0.
  unsigned Next(unsigned bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>((state >> 33) % bound);
  }
};

}  // namespace

void EnsureSampleDatabase(const std::string& path) {
  if (IsComplete(path)) return;
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::string tmp = path + ".building";
  // Tables left by an interrupted run would make CREATE TABLE fail; removing a file that does not
  // exist is no error.
  std::filesystem::remove(tmp);
  sqlite3* db = nullptr;
  if (sqlite3_open(tmp.c_str(), &db) != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails, and it still has to be
    // closed.
    sqlite3_close(db);
    throw Error("cannot create the sample database '" + path + "'");
  }
  try {
    // BEGIN opens a transaction that only the COMMIT of the second script ends, so tables, rows
    // and version mark appear together.
    Exec(db,
         "BEGIN;"
         "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT NOT NULL,"
         " signup_date DATE NOT NULL);"
         "CREATE TABLE products (id INTEGER PRIMARY KEY, name TEXT NOT NULL, category TEXT NOT NULL,"
         " price NUMERIC(10,2) NOT NULL);"
         "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES customers(id),"
         " product_id INTEGER NOT NULL REFERENCES products(id), quantity INTEGER NOT NULL,"
         " order_date DATE NOT NULL);"
         "CREATE TABLE sample_info (key TEXT PRIMARY KEY, value TEXT);",
         path);
    const char* names[] = {"Ada Lovelace", "Alan Turing", "Grace Hopper", "Edsger Dijkstra", "Barbara Liskov",
                           "Donald Knuth", "Frances Allen", "John Backus", "Margaret Hamilton", "Ken Thompson",
                           "Radia Perlman", "Niklaus Wirth", "Shafi Goldwasser", "Tony Hoare", "Lynn Conway",
                           "Dennis Ritchie", "Adele Goldberg", "Butler Lampson", "Anita Borg", "Leslie Lamport"};
    const char* cities[] = {"Lisbon", "Oslo", "Vienna", "Porto", "Ghent"};
    Sequence seq;
    std::string sql;
    for (int i = 0; i < 20; ++i) {
      char buf[256];
      std::snprintf(buf, sizeof buf, "INSERT INTO customers VALUES (%d, '%s', '%s', '2023-%02d-%02d');", i + 1,
                    names[i], cities[seq.Next(5)], 1 + seq.Next(12), 1 + seq.Next(28));
      sql += buf;
    }
    struct Product { const char* name; const char* category; const char* price; };
    const Product products[] = {{"Espresso beans 1kg", "Coffee", "24.90"}, {"Filter beans 1kg", "Coffee", "19.50"},
                                {"Green tea 200g", "Tea", "8.75"},        {"Black tea 500g", "Tea", "11.20"},
                                {"Hand grinder", "Equipment", "64.00"},    {"Pour-over kettle", "Equipment", "49.90"},
                                {"Ceramic mug", "Accessories", "12.00"},   {"Paper filters x100", "Accessories", "4.50"},
                                {"Cold brew jar", "Equipment", "29.00"},   {"Chai blend 250g", "Tea", "9.90"}};
    for (int i = 0; i < 10; ++i) {
      char buf[256];
      std::snprintf(buf, sizeof buf, "INSERT INTO products VALUES (%d, '%s', '%s', %s);", i + 1, products[i].name,
                    products[i].category, products[i].price);
      sql += buf;
    }
    for (int i = 0; i < kOrders; ++i) {
      // A month from 1 to 8 moves three later in one case of three: 2 becomes 5, while 9 stays. Of
      // 600 orders, January keeps about 33 and September reaches about 67.
      int month = 1 + static_cast<int>(seq.Next(12));
      // More orders towards the end of the year, so the monthly chart has a shape.
      if (seq.Next(3) == 0 && month < 9) month += 3;
      char buf[160];
      std::snprintf(buf, sizeof buf, "INSERT INTO orders VALUES (%d, %u, %u, %u, '2024-%02d-%02d');", i + 1,
                    1 + seq.Next(20), 1 + seq.Next(10), 1 + seq.Next(4), month, 1 + seq.Next(28));
      sql += buf;
    }
    sql += std::string("INSERT INTO sample_info VALUES ('version', '") + kComplete + "');COMMIT;";
    Exec(db, sql, path);
  } catch (...) {
    sqlite3_close(db);
    std::filesystem::remove(tmp);
    throw;
  }
  // The connection is closed before the rename, which replaces whatever file stood at path.
  sqlite3_close(db);
  std::filesystem::rename(tmp, path);
}

}  // namespace orvane::offline
