// Decoding of query answers with the on-demand JSON parser. Numbers and texts that
// need no unescaping are kept as views into the answer's bytes; the cells of all
// series go into one flat array, or, when the answer is walked, each value row is handed
// over as it is read and nothing of it is kept.

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "service/init/influxdb/client.h"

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

std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// How many value rows a series had and how wide they were.
struct Shape {
    size_t count = 0;
    size_t width = 0;
};

class Decoder {
  public:
    // With `visit`, series go to it instead of into the results; `end` is the end of the
    // readable bytes after the answer (its padding included).
    Decoder(std::shared_ptr<tsdb::CellStore> store, tsdb::SeriesVisitor* visit = nullptr, const char* end = nullptr)
        : store_(std::move(store)), visit_(visit), end_(end) {}

    Response Document(od::document& doc) {
        Response out;
        od::object obj = Check(doc.get_object());
        for (auto field : obj) {
            od::field f = Check(std::move(field));
            std::string_view key = KeyOf(f);
            od::value v = f.value();
            if (KeyIs(key, "results")) {
                if (IsNull(v)) continue;
                for (auto item : Check(v.get_array())) {
                    od::value r = Check(std::move(item));
                    out.Results.push_back(Result(r));
                }
            } else if (KeyIs(key, "error")) {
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
        for (auto field : Check(v.get_object())) {
            od::field f = Check(std::move(field));
            std::string_view key = KeyOf(f);
            od::value fv = f.value();
            if (KeyIs(key, "statement_id")) {
                if (!IsNull(fv)) r.StatementId = Check(fv.get_int64());
            } else if (KeyIs(key, "series")) {
                if (IsNull(fv)) continue;
                for (auto item : Check(fv.get_array())) {
                    od::value s = Check(std::move(item));
                    if (visit_ != nullptr) {
                        VisitSeries(s);
                    } else {
                        r.Series.push_back(Series(s));
                    }
                }
            } else if (KeyIs(key, "messages")) {
                if (IsNull(fv)) continue;
                for (auto item : Check(fv.get_array())) {
                    od::value m = Check(std::move(item));
                    r.Messages.push_back(Message(m));
                }
            } else if (KeyIs(key, "error")) {
                r.Err = String(fv);
            }
        }
        return r;
    }

    tsdb::QueryMessage Message(od::value& v) {
        tsdb::QueryMessage m;
        if (IsNull(v)) return m;
        for (auto field : Check(v.get_object())) {
            od::field f = Check(std::move(field));
            std::string_view key = KeyOf(f);
            od::value fv = f.value();
            if (KeyIs(key, "level"))
                m.Level = String(fv);
            else if (KeyIs(key, "text"))
                m.Text = String(fv);
        }
        return m;
    }

    // The name, tags, columns or partial member of a series; false for another key. The head
    // may hold an earlier series' tags (when `tags_seen` is false): their nodes are given the
    // new values in place while the keys agree, so that a walk over many series of the same tag
    // keys allocates nothing for them. A second "tags" member adds to the first.
    bool HeadMember(std::string_view key, od::value& fv, tsdb::Series& s, bool& tags_seen) {
        if (KeyIs(key, "name")) {
            s.Name.assign(TextOf(fv));
        } else if (KeyIs(key, "tags")) {
            const bool first = !tags_seen;
            tags_seen = true;
            auto& tags = s.Tags;
            if (IsNull(fv)) {
                if (first) tags.clear();
                return true;
            }
            bool in_place = first;
            auto next = tags.begin();
            for (auto tag : Check(fv.get_object())) {
                od::field t = Check(std::move(tag));
                std::string_view k = KeyOf(t);
                od::value tv = t.value();
                std::string_view v = TextOf(tv);
                if (in_place && next != tags.end() && next->first == k) {
                    (next++)->second.assign(v);
                    continue;
                }
                if (in_place) tags.erase(next, tags.end());
                in_place = false;
                tags[std::string(k)].assign(v);
            }
            if (in_place) tags.erase(next, tags.end());
        } else if (KeyIs(key, "columns")) {
            if (IsNull(fv)) return true;
            for (auto col : Check(fv.get_array())) {
                od::value c = Check(std::move(col));
                s.Columns.emplace_back(TextOf(c));
            }
        } else if (KeyIs(key, "partial")) {
            if (!IsNull(fv)) s.Partial = Check(fv.get_bool());
        } else {
            return false;
        }
        return true;
    }

    // Reads value rows, each appended to `cells`; `done(first)` follows each row, with the
    // index of the row's first cell. Every row must be as wide as the first.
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
            done(before);
        }
    }

    // Value rows must be as wide as the columns, when there are columns.
    static void CheckWidth(bool have_rows, const Shape& shape, const tsdb::Series& s) {
        if (have_rows && shape.count > 0 && !s.Columns.empty() && shape.width != s.Columns.size()) {
            throw DecodeError(fmt::format("value rows of {} cells for {} columns", shape.width, s.Columns.size()));
        }
    }

    tsdb::Series Series(od::value& v) {
        tsdb::Series s;
        if (IsNull(v)) return s;
        size_t first = 0;
        Shape shape;
        bool have_rows = false, tags_seen = false;
        for (auto field : Check(v.get_object())) {
            od::field f = Check(std::move(field));
            std::string_view key = KeyOf(f);
            od::value fv = f.value();
            if (HeadMember(key, fv, s, tags_seen)) continue;
            if (KeyIs(key, "values")) {
                if (IsNull(fv)) continue;
                have_rows = true;
                auto& cells = store_->Cells();
                first = cells.size();
                ReadRows(Check(fv.get_array()), cells, shape, [](size_t) {});
            }
        }
        CheckWidth(have_rows, shape, s);
        s.Values = tsdb::Rows(store_, first, shape.count, shape.width ? shape.width : s.Columns.size());
        return s;
    }

    // Hands one series to the visitor. The rows go over while they are read when the answer
    // gave the tags and columns before them (as the server writes a series); otherwise they
    // are read again from their bytes once the whole head is known.
    void VisitSeries(od::value& v) {
        if (IsNull(v)) {
            visit_->OnSeries(tsdb::Series{});
            return;
        }
        // One head serves every series in turn (see HeadMember).
        tsdb::Series& s = head_;
        s.Name.clear();
        s.Columns.clear();
        s.Partial = false;
        bool tags_seen = false;
        auto announce = [&] {
            if (!tags_seen) s.Tags.clear();
            visit_->OnSeries(s);
        };
        Shape shape;
        bool have_rows = false, have_tags = false, have_columns = false, announced = false;
        std::string_view later;  // the bytes of rows met before the head was complete
        auto hand_over = [&](size_t) {
            visit_->OnRow(row_);
            row_.clear();
        };
        for (auto field : Check(v.get_object())) {
            od::field f = Check(std::move(field));
            std::string_view key = KeyOf(f);
            od::value fv = f.value();
            if (HeadMember(key, fv, s, tags_seen)) {
                have_tags = have_tags || KeyIs(key, "tags");
                have_columns = have_columns || KeyIs(key, "columns");
                continue;
            }
            if (!KeyIs(key, "values") || IsNull(fv)) continue;
            have_rows = true;
            od::array rows = Check(fv.get_array());
            if (have_tags && have_columns && !announced) {
                announce();
                announced = true;
                row_.clear();
                ReadRows(rows, row_, shape, hand_over);
            } else {
                later = Check(rows.raw_json());
            }
        }
        if (!announced) announce();
        if (!later.empty()) {
            od::parser again;
            simdjson::padded_string_view bytes(later.data(), later.size(), static_cast<size_t>(end_ - later.data()));
            od::document doc = Check(again.iterate(bytes));
            row_.clear();
            ReadRows(Check(doc.get_array()), row_, shape, hand_over);
        }
        CheckWidth(have_rows, shape, s);
    }

    [[gnu::always_inline]] tsdb::Cell Cell(od::value& v) {
        switch (Check(v.type())) {
            case od::json_type::null:
                Check(v.is_null());
                return tsdb::Cell::Null();
            case od::json_type::boolean:
                return tsdb::Cell::Bool(Check(v.get_bool()));
            case od::json_type::number:
                return tsdb::Cell::Number(TrimRight(v.raw_json_token()));
            case od::json_type::string: {
                std::string_view raw = TrimRight(v.raw_json_token());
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
