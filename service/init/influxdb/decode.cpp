// Decoding of query answers with the on-demand JSON parser. Numbers and texts that
// need no unescaping are kept as views into the answer's bytes; the cells of all
// series go into one flat array, or, when the answer is walked, each value row is handed
// over as it is read and nothing of it is kept.

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "service/init/influxdb/client.h"
#include "service/util/strings/strings.h"

namespace service::influxdb {

namespace od = simdjson::ondemand;

static_assert(kMaxAnswerBytes == simdjson::SIMDJSON_MAXSIZE_BYTES, "the client reads what the parser can take");

namespace {

class DecodeError {
  public:
    explicit DecodeError(std::string what) : what(std::move(what)) {}
    std::string what;
};

// Inlined: it runs for every value of an answer.
template <class T>
[[gnu::always_inline]] inline T Check(simdjson::simdjson_result<T>&& r) {
    T v;
    if (auto code = std::move(r).get(v)) throw DecodeError(simdjson::error_message(code));
    return v;
}

// `name` is given in lower case; the key matches it in any case (ASCII letters only fold).
[[gnu::always_inline]] inline bool KeyIs(std::string_view key, std::string_view name) {
    if (key.size() != name.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) != name[i]) return false;
    }
    return true;
}

// The bytes of a string token that holds no escape, from just after its opening quote up to its
// closing one; false when an escape comes first. The string is known to be closed: the index of
// the answer's structure is built only over well-formed strings.
[[gnu::always_inline]] inline bool PlainString(const char* after_quote, std::string_view& out) {
    const char* p = after_quote;
    while (*p != '"') {
        if (*p == '\\') return false;
        ++p;
    }
    out = std::string_view(after_quote, static_cast<size_t>(p - after_quote));
    return true;
}

// Whether n bytes from p hold a backslash, eight at a time.
[[gnu::always_inline]] inline bool HasBackslash(const char* p, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL, kBackslashes = 0x5c * kOnes;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        x ^= kBackslashes;  // a backslash becomes a zero byte
        if ((x - kOnes) & ~x & kHighs) return true;
    }
    for (; n > 0; ++p, --n) {
        if (*p == '\\') return true;
    }
    return false;
}

// A member's key: its bytes when they need no unescaping, else the unescaped text.
[[gnu::always_inline]] inline std::string_view KeyOf(od::field& f) {
    std::string_view key;
    if (PlainString(reinterpret_cast<const char*>(f.key().raw()), key)) return key;
    return Check(f.unescaped_key());
}

// The white space that may follow a JSON token.
constexpr std::string_view kJsonSpace = " \t\n\r";

// How many value rows a series had and how wide they were.
struct Shape {
    size_t count = 0;
    size_t width = 0;
};

// The members of one object that the decoder reads, named in lower case (keys match in any case).
// Each may be given once: an answer that gives one twice is refused. No server writes one twice,
// and a walk, which hands rows over as it reads them, could not take back what an earlier copy
// gave when a later one came.
template <size_t N>
class Members {
  public:
    Members(const char* object, const std::array<std::string_view, N>& names) : object_(object), names_(names) {}

    // The index of `key` among the names, or N for a member that is not read.
    size_t Of(std::string_view key) {
        for (size_t i = 0; i < N; ++i) {
            if (!KeyIs(key, names_[i])) continue;
            if (seen_ & (1u << i)) throw DecodeError(fmt::format("{} holds \"{}\" twice", object_, names_[i]));
            seen_ |= 1u << i;
            return i;
        }
        return N;
    }
    bool Seen(size_t i) const { return (seen_ & (1u << i)) != 0; }

  private:
    const char* object_;
    const std::array<std::string_view, N>& names_;
    unsigned seen_ = 0;
};

enum AnswerMember : size_t { kResults, kAnswerError };
constexpr std::array<std::string_view, 2> kAnswerMembers = {"results", "error"};
enum ResultMember : size_t { kStatementId, kSeries, kMessages, kResultError };
constexpr std::array<std::string_view, 4> kResultMembers = {"statement_id", "series", "messages", "error"};
enum MessageMember : size_t { kLevel, kText };
constexpr std::array<std::string_view, 2> kMessageMembers = {"level", "text"};
enum SeriesMember : size_t { kName, kTags, kColumns, kValues, kPartial };
constexpr std::array<std::string_view, 5> kSeriesMembers = {"name", "tags", "columns", "values", "partial"};

// Both decodings of an answer run this one reader and differ only in where a series goes: into
// the results with its rows in the answer's flat cell array (kept), or to a visitor, head first
// and then row by row (walked). So they read every answer alike and fail alike.
class Decoder {
  public:
    // With `visit`, series go to it instead of into the results; `end` is the end of the
    // readable bytes after the answer (its padding included).
    Decoder(std::shared_ptr<tsdb::CellStore> store, tsdb::SeriesVisitor* visit, const char* end)
        : store_(std::move(store)), visit_(visit), end_(end) {}

    Response Document(od::document& doc) {
        Response out;
        Members members("the answer", kAnswerMembers);
        od::object obj = Check(doc.get_object());
        for (auto field : obj) {
            od::field f = Check(std::move(field));
            const size_t member = members.Of(KeyOf(f));
            od::value v = f.value();
            if (member == kResults) {
                if (IsNull(v)) continue;
                for (auto item : Check(v.get_array())) {
                    od::value r = Check(std::move(item));
                    out.Results.push_back(Result(r));
                }
            } else if (member == kAnswerError) {
                out.Err = String(v);
            }
        }
        return out;
    }

  private:
    [[gnu::always_inline]] static bool IsNull(od::value& v) { return Check(v.is_null()); }

    // A text value (null gives the empty text); a view of the answer's bytes when they need no
    // unescaping, else of the parser's unescaped copy (both live as long as the decoding).
    static std::string_view TextOf(od::value& v) {
        if (IsNull(v)) return {};
        std::string_view raw = v.raw_json_token(), text;
        if (!raw.empty() && raw.front() == '"' && PlainString(raw.data() + 1, text)) {
            Check(v.get_raw_json_string());  // consumes the value
            return text;
        }
        return Check(v.get_string());
    }
    static std::string String(od::value& v) { return std::string(TextOf(v)); }

    tsdb::QueryResult Result(od::value& v) {
        tsdb::QueryResult r;
        if (IsNull(v)) return r;
        Members members("a result", kResultMembers);
        for (auto field : Check(v.get_object())) {
            od::field f = Check(std::move(field));
            const size_t member = members.Of(KeyOf(f));
            od::value fv = f.value();
            if (member == kStatementId) {
                if (!IsNull(fv)) r.StatementId = Check(fv.get_int64());
            } else if (member == kSeries) {
                if (IsNull(fv)) continue;
                for (auto item : Check(fv.get_array())) {
                    od::value s = Check(std::move(item));
                    if (visit_ != nullptr) {
                        WalkSeries(s);
                    } else {
                        r.Series.push_back(KeptSeries(s));
                    }
                }
            } else if (member == kMessages) {
                if (IsNull(fv)) continue;
                for (auto item : Check(fv.get_array())) {
                    od::value m = Check(std::move(item));
                    r.Messages.push_back(Message(m));
                }
            } else if (member == kResultError) {
                r.Err = String(fv);
            }
        }
        return r;
    }

    tsdb::QueryMessage Message(od::value& v) {
        tsdb::QueryMessage m;
        if (IsNull(v)) return m;
        Members members("a message", kMessageMembers);
        for (auto field : Check(v.get_object())) {
            od::field f = Check(std::move(field));
            const size_t member = members.Of(KeyOf(f));
            od::value fv = f.value();
            if (member == kLevel) {
                m.Level = String(fv);
            } else if (member == kText) {
                m.Text = String(fv);
            }
        }
        return m;
    }

    // Reads a series' tags into `tags`, which may hold an earlier series' tags: their nodes are
    // given the new values in place while the keys agree, so that a walk over many series of the
    // same tag keys allocates nothing for them. A key given twice is refused, as members are.
    static void ReadTags(od::value& v, std::map<std::string, std::string>& tags) {
        if (IsNull(v)) {
            tags.clear();
            return;
        }
        bool in_place = true;
        auto next = tags.begin();
        for (auto tag : Check(v.get_object())) {
            od::field t = Check(std::move(tag));
            std::string_view k = KeyOf(t);
            od::value tv = t.value();
            std::string_view text = TextOf(tv);
            if (in_place) {
                if (next != tags.end() && next->first == k) {
                    (next++)->second.assign(text);
                    continue;
                }
                // From here on every node is one of this series' tags.
                tags.erase(next, tags.end());
                in_place = false;
            }
            auto [node, fresh] = tags.try_emplace(std::string(k));
            if (!fresh) throw DecodeError("a series' tags hold one key twice");
            node->second.assign(text);
        }
        if (in_place) tags.erase(next, tags.end());
    }

    // Reads value rows, each appended to `cells`; `done()` follows each row. Every row must be
    // as wide as the first.
    template <class Done>
    void ReadRows(od::array rows, std::vector<tsdb::Cell>& cells, Shape& shape, Done&& done) {
        for (auto row : rows) {
            od::value rv = Check(std::move(row));
            const size_t before = cells.size();
            if (!IsNull(rv)) {
                for (auto item : Check(rv.get_array())) {
                    od::value c = Check(std::move(item));
                    cells.push_back(Cell(c));
                }
            }
            const size_t n = cells.size() - before;
            if (shape.count == 0) {
                shape.width = n;
            } else if (n != shape.width) {
                throw DecodeError(fmt::format("value row of {} cells in a series of rows of {} cells", n, shape.width));
            }
            ++shape.count;
            done();
        }
    }

    // Reads the rows of the series being read: kept, into the flat cell array from `first` on;
    // walked, each handed to the visitor.
    void TakeRows(od::array rows, Shape& shape, size_t& first) {
        if (visit_ == nullptr) {
            auto& cells = store_->Cells();
            first = cells.size();
            ReadRows(rows, cells, shape, [] {});
            return;
        }
        row_.clear();
        ReadRows(rows, row_, shape, [this] {
            visit_->OnRow(row_);
            row_.clear();
        });
    }

    // Reads one series into `s`, a fresh one or the walk's head (whose tags are reused). The rows
    // are read where they stand when the head (name, tags and columns) came before them, as the
    // server writes a series; otherwise they are read again from their bytes once the whole
    // series is read. So a walk has the head it hands over before the first row, and both
    // decodings read a series in one order. `shape` and `first` tell where the rows went.
    void ReadSeries(od::value& v, tsdb::Series& s, Shape& shape, size_t& first) {
        Members members("a series", kSeriesMembers);
        bool have_rows = false, announced = false;
        std::string_view later;  // the bytes of rows met before the head was complete
        for (auto field : Check(v.get_object())) {
            od::field f = Check(std::move(field));
            const size_t member = members.Of(KeyOf(f));
            od::value fv = f.value();
            switch (member) {
                case kName:
                    s.Name.assign(TextOf(fv));
                    break;
                case kTags:
                    ReadTags(fv, s.Tags);
                    break;
                case kColumns:
                    if (IsNull(fv)) break;
                    for (auto col : Check(fv.get_array())) {
                        od::value c = Check(std::move(col));
                        s.Columns.emplace_back(TextOf(c));
                    }
                    break;
                case kPartial:
                    if (!IsNull(fv)) s.Partial = Check(fv.get_bool());
                    break;
                case kValues: {
                    if (IsNull(fv)) break;
                    have_rows = true;
                    od::array rows = Check(fv.get_array());
                    if (members.Seen(kName) && members.Seen(kTags) && members.Seen(kColumns)) {
                        Announce(s);
                        announced = true;
                        TakeRows(rows, shape, first);
                    } else {
                        later = Check(rows.raw_json());
                    }
                    break;
                }
                default:
                    break;
            }
        }
        if (!members.Seen(kTags)) s.Tags.clear();
        if (!announced) Announce(s);
        if (!later.empty()) {
            simdjson::padded_string_view bytes(later.data(), later.size(), static_cast<size_t>(end_ - later.data()));
            od::document doc = Check(again_.iterate(bytes));
            TakeRows(Check(doc.get_array()), shape, first);
        }
        // Value rows must be as wide as the columns, when there are columns.
        if (have_rows && shape.count > 0 && !s.Columns.empty() && shape.width != s.Columns.size()) {
            throw DecodeError(fmt::format("value rows of {} cells for {} columns", shape.width, s.Columns.size()));
        }
    }

    void Announce(const tsdb::Series& head) {
        if (visit_ != nullptr) visit_->OnSeries(head);
    }

    tsdb::Series KeptSeries(od::value& v) {
        tsdb::Series s;
        if (IsNull(v)) return s;
        Shape shape;
        size_t first = 0;
        ReadSeries(v, s, shape, first);
        s.Values = tsdb::Rows(store_, first, shape.count, shape.count > 0 ? shape.width : s.Columns.size());
        return s;
    }

    void WalkSeries(od::value& v) {
        if (IsNull(v)) {
            visit_->OnSeries(tsdb::Series{});
            return;
        }
        // One head serves every series in turn (see ReadTags).
        head_.Name.clear();
        head_.Columns.clear();
        head_.Partial = false;
        Shape shape;
        size_t first = 0;
        ReadSeries(v, head_, shape, first);
    }

    [[gnu::always_inline]] tsdb::Cell Cell(od::value& v) {
        switch (Check(v.type())) {
            case od::json_type::null:
                Check(v.is_null());
                return tsdb::Cell::Null();
            case od::json_type::boolean:
                return tsdb::Cell::Bool(Check(v.get_bool()));
            case od::json_type::number:
                return tsdb::Cell::Number(strings::TrimRight(v.raw_json_token(), kJsonSpace));
            case od::json_type::string: {
                std::string_view raw = strings::TrimRight(v.raw_json_token(), kJsonSpace);
                if (raw.size() >= 2 && !HasBackslash(raw.data(), raw.size())) {
                    Check(v.get_raw_json_string());  // consumes the value
                    return tsdb::Cell::Text(raw.substr(1, raw.size() - 2));
                }
                return tsdb::Cell::Text(store_->Keep(Check(v.get_string())));
            }
            default:
                throw DecodeError("a value row holds an object or a list");
        }
    }

    std::shared_ptr<tsdb::CellStore> store_;
    tsdb::SeriesVisitor* visit_;
    const char* end_;
    od::parser again_;             // reads the rows met before their series' head was complete
    std::vector<tsdb::Cell> row_;  // the row being handed over
    tsdb::Series head_;            // the head of the series being handed over
};

}  // namespace

namespace {

// Decodes the answer held by `store` (its bytes, with `capacity` readable bytes).
Result<Response> Decode(const std::shared_ptr<tsdb::CellStore>& store, const char* bytes, size_t size, size_t capacity,
                        tsdb::SeriesVisitor* visit) {
    try {
        if (bytes == nullptr) return {{}, errors::Plain("unable to decode json: unexpected end of JSON input")};
        od::parser parser;
        simdjson::padded_string_view input(bytes, size, capacity);
        od::document doc = Check(parser.iterate(input));
        Decoder decoder(store, visit, bytes + capacity);
        Response out = decoder.Document(doc);
        return {std::move(out), {}};
    } catch (const DecodeError& e) {
        return {{}, errors::Errorf("unable to decode json: {}", e.what)};
    } catch (const std::bad_alloc&) {
        return {{}, errors::Plain("unable to decode json: out of memory")};
    }
}

}  // namespace

Result<Response> DecodeResponse(Body body) {
    const std::string_view view = body.View();
    const size_t size = view.size();
    const size_t capacity = body.Capacity();
    // A generous bound on the number of cells (every cell is followed by ',' or ']'), so
    // the flat cell array is reserved once and never moved; untouched room costs no memory.
    const size_t bound = static_cast<size_t>(std::count(view.begin(), view.end(), ',')) +
                         static_cast<size_t>(std::count(view.begin(), view.end(), ']'));
    char* bytes = body.Release();
    auto store = std::make_shared<tsdb::CellStore>(bytes, size);
    try {
        store->Cells().reserve(bound);
    } catch (const std::bad_alloc&) {
        return {{}, errors::Plain("unable to decode json: out of memory")};
    }
    return Decode(store, bytes, size, capacity, nullptr);
}

Result<Response> DecodeResponse(Body body, tsdb::SeriesVisitor& visit) {
    const size_t size = body.View().size();
    const size_t capacity = body.Capacity();
    char* bytes = body.Release();
    auto store = std::make_shared<tsdb::CellStore>(bytes, size);
    return Decode(store, bytes, size, capacity, &visit);
}

}  // namespace service::influxdb
