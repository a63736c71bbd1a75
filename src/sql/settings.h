// The handle's named settings. Defaults are the safe forms: read-only
// sessions, one statement per call, a statement time limit.
#pragma once

#include <string>

namespace orvane::sql {

struct DatabaseSettings {
  // Run every statement in a read-only transaction that is always rolled
  // back (SQLite: query_only plus an authorizer that refuses ATTACH).
  bool read_only = true;
  // One statement per call, enforced by the protocol (extended query on
  // PostgreSQL, no multi-statement flag on MySQL, nothing left over after
  // SQLite's prepare). Off: PostgreSQL uses the simple query protocol.
  bool single_statement = true;
  // Statement time limit in seconds; 0 disables it.
  double statement_timeout_seconds = 30.0;
  // Connect time limit in seconds (network engines).
  int connect_timeout_seconds = 10;
  // Re-open a dropped connection once before a call fails. A failed call
  // is run again on the new connection only when it cannot have changed
  // anything (read-only sessions).
  bool reconnect = true;
  // Caps on one result as run() gives it to the model: at most this many
  // rows and about this many bytes of text; the text says when it was cut.
  long max_result_rows = 1000;
  long max_result_bytes = 1000000;
  // Sample rows per table in the schema text.
  int sample_rows_in_table_info = 3;
  // Sample rows of many tables at once are read over up to this many
  // connections side by side (server engines; SQLite reads on its own): the
  // handle's connection plus connections opened for the read and closed
  // after it (a fresh server session spends most of a cold read loading
  // each table's catalogue entries, one table after the other). There is
  // one extra connection for every sample_tables_per_connection tables
  // (fewer than twice that: the handle's own reads them all); 1 reads all
  // on the handle's own.
  int sample_connections = 4;
  int sample_tables_per_connection = 150;
  // Read over several connections, the sample queries go in batches of
  // this many tables, each to whichever connection is free (one round trip
  // per batch and connection); on one connection they all go in one batch.
  int sample_tables_per_batch = 16;
  // How long schema text and sample rows stay cached; 0 disables caching,
  // a negative value keeps them until Refresh().
  double schema_cache_ttl_seconds = 300.0;
  // Size budget of one schema text, in estimated tokens (about four bytes
  // each): over it, sample rows are dropped, then a one-line-per-table form
  // is used.
  int schema_token_budget = 20000;
  // Over this many tokens of schema text for all tables, the table picker
  // and the question rewrite see a shortlist of the tables the question
  // most likely needs instead of every table; 0 turns the shortlist off.
  int shortlist_token_budget = 8000;
  // Tables the shortlist ranks in by its lexical match with the question;
  // tables joined to the best of them by foreign keys come on top.
  int shortlist_size = 10;
  // Of the ranked tables, how many bring their foreign-key neighbours, and
  // at most how many neighbours join in all.
  int shortlist_join_hits = 3;
  int shortlist_join_max = 4;
  // Longest text of one sample value in the schema text (characters).
  int sample_value_max_chars = 100;
  // The schema whose tables are listed and whose names queries see first
  // (PostgreSQL search path, MySQL default database); "" is the
  // connection's default (PostgreSQL current_schema(), MySQL the URL's
  // database, SQL Server dbo).
  std::string schema;
  // The ODBC driver of the mssql dialect when the URL has no ?driver=.
  std::string odbc_driver = "SQL Server";
};

}  // namespace orvane::sql
