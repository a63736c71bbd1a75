/*
 * Turns libpq text-format results into batches of prepared cells and hands them to a stream.
 * PgStreamedRows::Add walks each result, fills the current PgTextRows through AddRow, and passes a
 * full batch on; PrepareCell parses the common types up front and leaves the rest to
 * ConvertPostgresText. Cells point into storage the batch owns, so they outlive the PGresult but
 * not the batch's Clear. Used batches come back through NewBatch for refilling. NextStatement
 * discards pending rows and column descriptions, and Finish passes on what remains.
 */
#include "sql/postgres_row_stream.h"

#include <cstring>

#include "sql/text_values.h"

namespace orvane::sql::internal {

namespace {

// Type OIDs from the server's catalogue (stable across versions).
enum : Oid {
  kBool = 16, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26, kFloat4 = 700,
  kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184,
  kNumeric = 1700,
};

// Ors all bytes together and tests the top bits once at the end, with no early exit. The tail
// bytes land in the lowest byte of seen, which the mask also covers: a 10-byte text takes one word
// and two single bytes.
bool IsAscii(const char* s, std::size_t n) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    seen |= word;
  }
  for (; i < n; ++i) seen |= static_cast<unsigned char>(s[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

PreparedCell::Moment MomentOf(const Date& d, const Time& t) {
  PreparedCell::Moment m{};
  m.year = static_cast<std::int16_t>(d.year);  // 1..9999: the parsers refuse the rest
  m.month = static_cast<std::uint8_t>(d.month);
  m.day = static_cast<std::uint8_t>(d.day);
  m.hour = static_cast<std::uint8_t>(t.hour);
  m.minute = static_cast<std::uint8_t>(t.minute);
  m.second = static_cast<std::uint8_t>(t.second);
  m.microsecond = t.microsecond;
  // Kept apart from the offset itself, since value_or(0) makes a missing offset and an offset of
  // zero look alike.
  m.has_offset = t.utc_offset_seconds.has_value();
  m.utc_offset_seconds = t.utc_offset_seconds.value_or(0);
  return m;
}

}  // namespace

// Copies text into batch-owned memory. Growing chunks_ or own_ moves only the owning pointers,
// never the buffers, so earlier results stay valid until Clear.
const char* PgTextRows::TextStore::Add(const char* text, std::size_t length) {
  // A long text gets its own allocation, so moving to the next chunk never abandons more than a
  // quarter of the current one.
  if (length > kChunkBytes / 4) {
    own_.push_back(std::make_unique_for_overwrite<char[]>(length));
    std::memcpy(own_.back().get(), text, length);
    return own_.back().get();
  }
  if (current_ < chunks_.size() && used_ + length > kChunkBytes) {
    ++current_;
    used_ = 0;
  }
  if (current_ == chunks_.size()) chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunkBytes));
  char* at = chunks_[current_].get() + used_;
  if (length > 0) std::memcpy(at, text, length);
  used_ += length;
  return at;
}

// Keeps the chunks and only rewinds to the first, so a refilled batch overwrites them; pointers
// from earlier Adds must be gone by then.
void PgTextRows::TextStore::Clear() {
  own_.clear();
  current_ = used_ = 0;
}

void PgTextRows::AddRow(const PGresult* r, int i) {
  const int n = PQnfields(r);
  if (column_types_.empty())
    for (int c = 0; c < n; ++c)
      column_types_.push_back(static_cast<std::size_t>(c) < type_codes.size() ? static_cast<Oid>(type_codes[c])
                                                                               : PQftype(r, c));
  if (row_starts_.empty()) {
    row_starts_.reserve(kStreamBatchRows);
    cells_.reserve(kStreamBatchRows * static_cast<std::size_t>(n));
  }
  // Records where the row begins in the flat cells_: with 3 columns the second row starts at 3, so
  // row 1, column 2 is cells_[5].
  row_starts_.push_back(cells_.size());
  for (int c = 0; c < n; ++c) {
    PreparedCell& out = cells_.emplace_back();
    // libpq gives a NULL as an empty value: only those need asking.
    const int length = PQgetlength(r, i, c);
    if (length == 0 && PQgetisnull(r, i, c)) continue;  // kNull
    const Oid type = static_cast<std::size_t>(c) < column_types_.size() ? column_types_[c] : PQftype(r, c);
    text_bytes_ += static_cast<std::size_t>(length);
    PrepareCell(type, PQgetvalue(r, i, c), length, out);
  }
}

// Cells point into text_ and values_, so all are emptied together. Dropping column_types_ makes
// the next AddRow read the types afresh.
void PgTextRows::Clear() {
  text_.Clear();
  cells_.clear();
  row_starts_.clear();
  column_types_.clear();
  values_.clear();
  text_bytes_ = 0;
}

// Returns either scratch, overwritten here, or a value the batch owns; the reference is good only
// until scratch is reused or the batch is cleared.
const Value& PgTextRows::Get(std::size_t row, std::size_t column, Value& scratch) const {
  const PreparedCell& cell = cells_[row_starts_[row] + column];
  const PreparedCell::Moment& m = cell.moment;
  switch (cell.kind) {
    case PreparedCell::kNull: scratch = Value(); break;
    case PreparedCell::kText: scratch = Value(std::string(cell.text, cell.length)); break;
    case PreparedCell::kDecimal: scratch = Value(Decimal{std::string(cell.text, cell.length)}); break;
    case PreparedCell::kInt: scratch = Value(cell.integer); break;
    case PreparedCell::kFloat: scratch = Value(cell.real); break;
    case PreparedCell::kBool: scratch = Value(cell.integer != 0); break;
    case PreparedCell::kDate: scratch = Value(Date{m.year, m.month, m.day}); break;
    case PreparedCell::kDateTime: {
      DateTime dt{{m.year, m.month, m.day}, {m.hour, m.minute, m.second, m.microsecond, std::nullopt}};
      if (m.has_offset) dt.time.utc_offset_seconds = m.utc_offset_seconds;
      scratch = Value(dt);
      break;
    }
    case PreparedCell::kValue: return *cell.value;
  }
  return scratch;
}

// Gives texts and decimals as views into the batch, sparing the string copy Get makes; the views
// end with Clear.
StoredRows::Peeked PgTextRows::Peek(std::size_t row, std::size_t column, Value& scratch) const {
  const PreparedCell& cell = cells_[row_starts_[row] + column];
  if (cell.kind == PreparedCell::kText || cell.kind == PreparedCell::kDecimal)
    return {cell.kind == PreparedCell::kText ? Peeked::kText : Peeked::kDecimal,
            std::string_view(cell.text, cell.length), nullptr};
  return {Peeked::kValue, {}, &Get(row, column, scratch)};
}

void PgTextRows::PrepareCell(Oid type, const char* text, int length, PreparedCell& out) {
  // The parsers ConvertPostgresText uses, for the types that make most of a
  // result, giving what it gives; whatever they refuse (infinite dates,
  // years Python's date cannot hold, integers beyond 64 bits) and every
  // other type is converted by it.
  const std::string_view v(text, static_cast<std::size_t>(length));
  switch (type) {
    // Texts (text, varchar, char(n), name) are str of the text as sent;
    // numeric is a Decimal of its text.
    case kText: case kVarchar: case kBpchar: case kName: case kNumeric:
      out.kind = type == kNumeric ? PreparedCell::kDecimal : PreparedCell::kText;
      out.ascii = IsAscii(text, v.size());
      out.length = static_cast<std::uint32_t>(v.size());
      out.text = text_.Add(text, v.size());
      return;
    case kInt2: case kInt4: case kInt8: case kOid:
      if (auto i = ParseInt(v)) {
        out.kind = PreparedCell::kInt;
        out.integer = *i;
        return;
      }
      break;
    case kBool:
      out.kind = PreparedCell::kBool;
      out.integer = length > 0 && text[0] == 't';
      return;
    case kFloat4: case kFloat8:
      out.kind = PreparedCell::kFloat;
      out.real = ParseFloat(v);
      return;
    case kDate:
      if (auto d = ParseDate(v)) {
        out.kind = PreparedCell::kDate;
        out.moment = MomentOf(*d, Time{});
        return;
      }
      break;
    case kTimestamp: case kTimestampTz:
      if (auto t = ParseDateTime(v, type == kTimestampTz)) {
        out.kind = PreparedCell::kDateTime;
        out.moment = MomentOf(t->date, t->time);
        return;
      }
      break;
    default: break;
  }
  // The cell keeps this element's address, so values_ must be a container that leaves its elements
  // in place as it grows.
  values_.push_back(ConvertPostgresText(type, text, length));
  out.kind = PreparedCell::kValue;
  out.value = &values_.back();
}

// Takes ownership of r and clears it at the end, which works because AddRow has copied whatever
// the cells need.
void PgStreamedRows::Add(PGresult* r, long) {
  if (!described_) {
    for (int c = 0, n = PQnfields(r); c < n; ++c) {
      columns_.emplace_back(PQfname(r, c));
      type_codes_.push_back(static_cast<int>(PQftype(r, c)));
    }
    described_ = true;
    if (batch_) {  // the restarting batch of a later statement
      batch_->columns = columns_;
      batch_->type_codes = type_codes_;
    }
  }
  for (int i = 0, n = PQntuples(r); i < n; ++i) {
    if (!batch_) NewBatch();
    batch_->AddRow(r, i);
    // Checked after the row is in, so a batch can pass the byte limit by up to one row. The move
    // empties batch_, and the next row, if any, starts another.
    if (batch_->size() >= kStreamBatchRows || batch_->text_bytes() >= kStreamBatchBytes) {
      stream_.HandOn(std::move(batch_));
      per_batch_();
    }
  }
  PQclear(r);
}

void PgStreamedRows::NewBatch() {
  // A batch the stream has converted, emptied, else a new one.
  std::unique_ptr<StoredRows> reused = stream_.TakeUsed();
  // The cast relies on stream_ returning only batches handed on from here, which are PgTextRows.
  if (reused) batch_.reset(static_cast<PgTextRows*>(reused.release()));
  else batch_ = std::make_unique<PgTextRows>();
  batch_->Clear();
  batch_->restarts = false;
  batch_->columns = columns_;
  batch_->type_codes = type_codes_;
}

void PgStreamedRows::NextStatement() {
  described_ = false;
  columns_.clear();
  type_codes_.clear();
  if (batch_) batch_->Clear();
  else NewBatch();
  // Set last, because NewBatch resets the flag to false.
  batch_->restarts = true;
}

// batch_ may be partly filled, or null when no row followed the last full batch.
void PgStreamedRows::Finish() { stream_.Finish(std::move(batch_)); }

}  // namespace orvane::sql::internal
