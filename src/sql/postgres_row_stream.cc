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
  m.has_offset = t.utc_offset_seconds.has_value();
  m.utc_offset_seconds = t.utc_offset_seconds.value_or(0);
  return m;
}

}  // namespace

void PgTextRows::AddRow(const PGresult* r, int i) {
  row_starts_.push_back(cells_.size());
  for (int c = 0, n = PQnfields(r); c < n; ++c) {
    if (PQgetisnull(r, i, c)) {
      cells_.push_back({0, -1});
      continue;
    }
    const int length = PQgetlength(r, i, c);
    cells_.push_back({text_.size(), length});
    text_.append(PQgetvalue(r, i, c), static_cast<std::size_t>(length));
  }
}

void PgTextRows::Clear() {
  text_.clear();
  cells_.clear();
  row_starts_.clear();
  prepared_ = false;
  prepared_cells_.clear();
  values_.clear();
}

Oid PgTextRows::TypeOf(std::size_t column) const {
  // Every row of a batch is of one statement, whose columns the batch has.
  return column < type_codes.size() ? static_cast<Oid>(type_codes[column]) : 0;
}

const Value& PgTextRows::Get(std::size_t row, std::size_t column, Value& scratch) const {
  const Cell& cell = cells_[row_starts_[row] + column];
  if (cell.length < 0) scratch = Value();
  else scratch = ConvertPostgresText(TypeOf(column), text_.data() + cell.offset, cell.length);
  return scratch;
}

StoredRows::Peeked::Kind PgTextRows::TextKind(Oid type) {
  // The types the converters give as their text unchanged (text, varchar,
  // char(n), name), and numeric, a Decimal of its text.
  switch (type) {
    case kText: case kVarchar: case kBpchar: case kName: return Peeked::kText;
    case kNumeric: return Peeked::kDecimal;
    default: return Peeked::kValue;
  }
}

StoredRows::Peeked PgTextRows::Peek(std::size_t row, std::size_t column, Value& scratch) const {
  const Cell& cell = cells_[row_starts_[row] + column];
  if (cell.length >= 0) {
    Peeked::Kind kind = TextKind(TypeOf(column));
    if (kind != Peeked::kValue)
      return {kind, std::string_view(text_.data() + cell.offset, static_cast<std::size_t>(cell.length)), nullptr};
  }
  return {Peeked::kValue, {}, &Get(row, column, scratch)};
}

void PgTextRows::PrepareCell(Oid type, const char* text, int length, PreparedCell& out) {
  // The same parsers ConvertPostgresText uses, for the types that make most
  // of a result; whatever they refuse (infinite dates, years Python's date
  // cannot hold, integers beyond 64 bits) and every other type is
  // converted as Get converts it.
  const std::string_view v(text, static_cast<std::size_t>(length));
  switch (TextKind(type)) {
    case Peeked::kText:
    case Peeked::kDecimal:
      out.kind = TextKind(type) == Peeked::kText ? PreparedCell::kText : PreparedCell::kDecimal;
      out.ascii = IsAscii(text, v.size());
      out.length = static_cast<std::uint32_t>(v.size());
      out.text = text;
      return;
    case Peeked::kValue: break;
  }
  switch (type) {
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
  values_.push_back(ConvertPostgresText(type, text, length));
  out.kind = PreparedCell::kValue;
  out.value = &values_.back();
}

void PgTextRows::Prepare() {
  if (prepared_) return;
  prepared_cells_.clear();
  prepared_cells_.reserve(cells_.size());
  column_types_.clear();
  for (std::size_t c = 0; c < type_codes.size(); ++c) column_types_.push_back(TypeOf(c));
  for (std::size_t row = 0; row < row_starts_.size(); ++row) {
    const std::size_t begin = row_starts_[row], width = Width(row);
    for (std::size_t c = 0; c < width; ++c) {
      const Cell& cell = cells_[begin + c];
      PreparedCell& out = prepared_cells_.emplace_back();
      if (cell.length >= 0)
        PrepareCell(c < column_types_.size() ? column_types_[c] : TypeOf(c), text_.data() + cell.offset,
                    cell.length, out);
    }
  }
  prepared_ = true;
}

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
  batch_->restarts = true;
}

void PgStreamedRows::Finish() { stream_.Finish(std::move(batch_)); }

}  // namespace orvane::sql::internal
