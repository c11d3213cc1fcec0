#include "ovapi/utils/held_memory.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

namespace ovapi::utils {

namespace {

using namespace tamrikpb;

// The allocator's header per block, its alignment and its smallest block.
constexpr size_t kBlockHeader = 8;
constexpr size_t kBlockAlign = 16;
constexpr size_t kSmallestBlock = 32;
// A record made by std::make_shared: the shared count's block holds the record.
constexpr size_t kSharedCount = 16;
// Strings up to this length live inside the string object.
constexpr size_t kInlineString = 15;

template <class T>
size_t Record() {
  return Allocated(sizeof(T) + kSharedCount);
}

size_t Text(const std::string& s) { return s.capacity() > kInlineString ? Allocated(s.capacity() + 1) : 0; }

// What a string holds once `n` bytes are assigned to it when empty: nothing beside it when they fit
// inside, else a buffer of at least twice the inline room.
size_t NewText(size_t n) { return n > kInlineString ? Allocated(std::max(n, 2 * kInlineString) + 1) : 0; }

template <class T>
size_t List(const std::vector<T>& v) {
  return Allocated(v.capacity() * sizeof(T));
}
size_t List(const std::vector<bool>& v) { return Allocated((v.capacity() + 63) / 64 * 8); }

template <class T>
size_t List(const std::optional<std::vector<T>>& v) {
  return v ? List(*v) : 0;
}

// A column's member: its wrapper, its column record and the column's list, with what each element
// holds besides its slot.
template <class Wrapper, class ColumnT>
size_t Member(const ColumnT* d) {
  size_t n = Record<Wrapper>();
  if (d == nullptr) return n;
  n += Record<ColumnT>() + List(d->Data);
  if constexpr (std::is_same_v<ColumnT, UInt128Column>) {
    if (d->Data) {
      for (const auto& u : *d->Data) n += u ? Record<UInt128>() : 0;
    }
  } else if constexpr (std::is_same_v<ColumnT, StringColumn>) {
    if (d->Data) {
      for (const std::string& t : *d->Data) n += Text(t);
    }
  }
  return n;
}

size_t Held(const Column* c) {
  if (c == nullptr) return 0;
  const size_t n = Record<Column>();
  switch (GetColDataCase(c)) {
    case Column_ColDataCase::BooleanData: return n + Member<Column_BooleanData>(GetBooleanData(c).get());
    case Column_ColDataCase::Int64Data: return n + Member<Column_Int64Data>(GetInt64Data(c).get());
    case Column_ColDataCase::Uint128Data: return n + Member<Column_Uint128Data>(GetUint128Data(c).get());
    case Column_ColDataCase::Time64NsData: return n + Member<Column_Time64NsData>(GetTime64NsData(c).get());
    case Column_ColDataCase::Float64Data: return n + Member<Column_Float64Data>(GetFloat64Data(c).get());
    case Column_ColDataCase::StringData: return n + Member<Column_StringData>(GetStringData(c).get());
    case Column_ColDataCase::NotSet: break;
  }
  return n;
}

size_t Held(const Status* s) {
  if (s == nullptr) return 0;
  size_t n = Record<Status>() + Text(s->Message) + List(s->ErrorDetails);
  if (s->ErrorDetails) {
    for (const auto& d : *s->ErrorDetails) {
      if (!d) continue;
      n += Record<ErrorDetails>();
      if (!d->Error) continue;
      n += Record<ErrorDetails_CompilerError>();
      if (const auto& e = GetCompilerError(d.get())) n += Record<CompilerError>() + Text(e->Message);
    }
  }
  return n;
}

size_t Held(const QueryMetadata* md) {
  if (md == nullptr) return 0;
  size_t n = Record<QueryMetadata>() + Text(md->Name) + Text(md->ID);
  if (const Relation* rel = md->Relation.get()) {
    n += Record<Relation>() + List(rel->Columns);
    if (rel->Columns) {
      for (const auto& ci : *rel->Columns) {
        if (ci) n += Record<Relation_ColumnInfo>() + Text(ci->ColumnName) + Text(ci->ColumnDesc);
      }
    }
  }
  return n;
}

size_t Held(const QueryData* d) {
  if (d == nullptr) return 0;
  size_t n = Record<QueryData>() + HeldBytes(d->Batch.get());
  if (d->EncryptedBatch) n += List(*d->EncryptedBatch);
  if (const QueryExecutionStats* s = d->ExecutionStats.get()) {
    n += Record<QueryExecutionStats>() + (s->Timing ? Record<QueryTimingInfo>() : 0);
  }
  return n;
}

size_t Held(const MutationInfo* m) {
  if (m == nullptr) return 0;
  size_t n = Record<MutationInfo>() + Held(m->Status.get()) + List(m->States);
  if (m->States) {
    for (const auto& s : *m->States) {
      if (s) n += Record<MutationInfo_MutationState>() + Text(s->ID) + Text(s->Name);
    }
  }
  return n;
}

// ---- The bound from the encoding ----

// A walk over the encoding: the same checks of lengths as the decoder, so that it stops where the
// decoder would.
class Walk {
 public:
  explicit Walk(std::span<const uint8_t> b) : b_(b) {}

  bool More() const { return pos_ < b_.size(); }
  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= b_.size()) return false;
      const uint8_t c = b_[pos_++];
      v |= static_cast<uint64_t>(c & 0x7F) << shift;
      if (c < 0x80) return true;
    }
    return false;
  }
  bool Tag(uint64_t& num, int& wt) {
    uint64_t key;
    if (!Varint(key)) return false;
    num = key >> 3;
    wt = static_cast<int>(key & 7);
    return true;
  }
  // The bytes of a length-delimited field, which the walk then passes.
  bool Delimited(std::span<const uint8_t>& out) {
    uint64_t len;
    if (!Varint(len) || len > b_.size() - pos_) return false;
    out = b_.subspan(pos_, static_cast<size_t>(len));
    pos_ += static_cast<size_t>(len);
    return true;
  }
  // Passes a field of wire type `wt` whose key was read; a group up to its end, as the decoder
  // skips it, keeping nothing.
  bool Skip(int wt) {
    int depth = 0;
    for (;;) {
      uint64_t v;
      std::span<const uint8_t> d;
      bool ok = false;
      switch (wt) {
        case 0: ok = Varint(v); break;
        case 1: ok = Fixed(8); break;
        case 2: ok = Delimited(d); break;
        case 3: ok = true; ++depth; break;
        case 4: ok = depth > 0; --depth; break;
        case 5: ok = Fixed(4); break;
        default: break;
      }
      if (!ok) return false;
      if (depth == 0) return true;
      uint64_t num;
      if (!Tag(num, wt)) return false;
    }
  }
  bool Fixed(size_t n) {
    if (n > b_.size() - pos_) return false;
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// A list's elements as the decoder fills it: `exact` when one packed run into an empty list
// reserved them all, else grown one at a time.
struct ListCount {
  size_t elements = 0;
  bool exact = true;

  void Run(size_t n) {
    exact = exact && elements == 0;
    elements += n;
  }
  void One() {
    exact = false;
    ++elements;
  }
  size_t Capacity() const { return exact ? elements : 2 * elements; }
};

size_t CountVarints(std::span<const uint8_t> run) {
  return static_cast<size_t>(std::count_if(run.begin(), run.end(), [](uint8_t c) { return c < 0x80; }));
}

template <class Wrapper, class ColumnT>
size_t MemberBound(size_t list) {
  return Record<Wrapper>() + Record<ColumnT>() + list;
}

// The member message of a column: its one field `data` = 1.
size_t ColumnMemberBound(Column_ColDataCase member, std::span<const uint8_t> encoded) {
  Walk w(encoded);
  ListCount list;
  size_t elementBytes = 0;  // what elements hold besides their slots
  while (w.More()) {
    uint64_t num;
    int wt;
    if (!w.Tag(num, wt)) break;
    if (num != 1) {
      if (!w.Skip(wt)) break;
      continue;
    }
    std::span<const uint8_t> d;
    if (wt == 2) {
      if (!w.Delimited(d)) break;
      switch (member) {
        case Column_ColDataCase::BooleanData:
          list.Run(d.size());
          break;
        case Column_ColDataCase::Int64Data:
        case Column_ColDataCase::Time64NsData:
          list.Run(CountVarints(d));
          break;
        case Column_ColDataCase::Float64Data:
          list.Run(d.size() / 8);
          break;
        case Column_ColDataCase::Uint128Data:
          list.One();
          elementBytes += Record<UInt128>();
          break;
        case Column_ColDataCase::StringData:
          list.One();
          elementBytes += NewText(d.size());
          break;
        case Column_ColDataCase::NotSet:
          break;
      }
    } else {
      if (!w.Skip(wt)) break;
      list.One();
    }
  }
  const size_t capacity = list.Capacity();
  switch (member) {
    case Column_ColDataCase::BooleanData:
      return MemberBound<Column_BooleanData, BooleanColumn>(Allocated((capacity + 63) / 64 * 8));
    case Column_ColDataCase::Int64Data:
      return MemberBound<Column_Int64Data, Int64Column>(Allocated(capacity * sizeof(int64_t)));
    case Column_ColDataCase::Time64NsData:
      return MemberBound<Column_Time64NsData, Time64NSColumn>(Allocated(capacity * sizeof(int64_t)));
    case Column_ColDataCase::Float64Data:
      return MemberBound<Column_Float64Data, Float64Column>(Allocated(capacity * sizeof(double)));
    case Column_ColDataCase::Uint128Data:
      return MemberBound<Column_Uint128Data, UInt128Column>(
          Allocated(capacity * sizeof(std::shared_ptr<UInt128>)) + elementBytes);
    case Column_ColDataCase::StringData:
      return MemberBound<Column_StringData, StringColumn>(Allocated(capacity * sizeof(std::string)) + elementBytes);
    case Column_ColDataCase::NotSet:
      break;
  }
  return 0;
}

size_t ColumnBound(std::span<const uint8_t> encoded) {
  Walk w(encoded);
  size_t n = Record<Column>();
  while (w.More()) {
    uint64_t num;
    int wt;
    if (!w.Tag(num, wt)) break;
    if (num >= 1 && num <= 6 && wt == 2) {
      std::span<const uint8_t> d;
      if (!w.Delimited(d)) break;
      // A later member replaces an earlier one; both count, as both may be held while it does.
      n += ColumnMemberBound(static_cast<Column_ColDataCase>(num), d);
    } else if (!w.Skip(wt)) {
      break;
    }
  }
  return n;
}

}  // namespace

size_t Allocated(size_t bytes) {
  if (bytes == 0) return 0;
  return std::max(kSmallestBlock, (bytes + kBlockHeader + kBlockAlign - 1) / kBlockAlign * kBlockAlign);
}

size_t HeldBytes(const RowBatchData* b) {
  if (b == nullptr) return 0;
  size_t n = Record<RowBatchData>() + Text(b->TableID) + List(b->Cols);
  if (b->Cols) {
    for (const auto& c : *b->Cols) n += Held(c.get());
  }
  return n;
}

size_t HeldBytes(const ExecuteScriptResponse* r) {
  if (r == nullptr) return 0;
  size_t n = Record<ExecuteScriptResponse>() + Held(r->Status.get()) + Text(r->QueryID) + Held(r->MutationInfo.get());
  switch (GetResultCase(r)) {
    case ExecuteScriptResponse_ResultCase::Data:
      n += Record<ExecuteScriptResponse_Data>() + Held(GetData(r).get());
      break;
    case ExecuteScriptResponse_ResultCase::MetaData:
      n += Record<ExecuteScriptResponse_MetaData>() + Held(GetMetaData(r).get());
      break;
    case ExecuteScriptResponse_ResultCase::NotSet:
      break;
  }
  return n;
}

size_t DecodedBytesBound(std::span<const uint8_t> encoded) {
  Walk w(encoded);
  ListCount cols;
  size_t n = Record<RowBatchData>();
  // The table's ID, assigned again at each occurrence: its buffer grows to at most twice the
  // longest.
  size_t ids = 0;
  size_t longestID = 0;
  while (w.More()) {
    uint64_t num;
    int wt;
    if (!w.Tag(num, wt)) break;
    std::span<const uint8_t> d;
    if (num == 1 && wt == 2) {
      if (!w.Delimited(d)) break;
      cols.One();
      n += ColumnBound(d);
    } else if (num == 5 && wt == 2) {
      if (!w.Delimited(d)) break;
      ++ids;
      longestID = std::max(longestID, d.size());
    } else if (!w.Skip(wt)) {
      break;
    }
  }
  if (longestID > kInlineString) n += NewText(ids > 1 ? 2 * longestID : longestID);
  return n + Allocated(cols.Capacity() * sizeof(std::shared_ptr<Column>));
}

}  // namespace ovapi::utils
