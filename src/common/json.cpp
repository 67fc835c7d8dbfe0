/*
 * Holds JSON as a compact tagged value, reads text into it through a streaming parser, checks and
 * converts its parts with readers that throw JsonError with fixed wording, and writes values back
 * out. A JsonValue keeps its kind and one payload word. Strings, arrays and objects own heap
 * storage: copying duplicates it, and moving hands it over and leaves the source null. parse_json
 * drives TreeBuilder, which gathers the content of each open container and turns it into a value
 * when the container closes. RecordReader maps an object's keys, or an array's positions, onto a
 * fixed field list. JsonWriter emits values in compact or indented form, with floats in their
 * shortest round-trip digits.
 */
#include "common/json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <new>

namespace quillora::common {

// ---------------------------------------------------------------- values

template <typename T>
struct JsonValue::Block {
    // Number of elements that follow this header in the same allocation. It is never 0, because
    // make answers nullptr for an empty range.
    std::size_t size;

    // Elements sit directly after the header; the static_assert in make requires that this spot is
    // aligned enough for T.
    T* begin() { return reinterpret_cast<T*>(this + 1); }

    // A block of the `n` elements from `first` on (a move iterator moves
    // them); nullptr for none.
    template <typename It>
    static Block* make(It first, std::size_t n) {
        // An empty array or object is stored as a null block and allocates nothing; items() and
        // members() turn that null into an empty span.
        if (n == 0) return nullptr;
        static_assert(alignof(T) <= alignof(Block));
        // One allocation holds the header and all n elements: for 3 values that is sizeof(Block) +
        // 3 * sizeof(JsonValue) bytes.
        void* memory = ::operator new(sizeof(Block) + n * sizeof(T));
        auto* block = new (memory) Block{n};
        try {
            // If an element's copy throws, uninitialized_copy_n destroys the elements it already
            // built, so only the raw memory is left to free here.
            std::uninitialized_copy_n(first, n, block->begin());
        } catch (...) {
            ::operator delete(memory);
            throw;
        }
        return block;
    }

    static void destroy(Block* block) noexcept {
        if (block == nullptr) return;
        // The elements were built by placement, not as members, so they are destroyed explicitly;
        // the header holds only a size and needs no destructor call.
        std::destroy_n(block->begin(), block->size);
        ::operator delete(block);
    }
};

// Starts as null so the copy assignment below has a valid value to release.
JsonValue::JsonValue(const JsonValue& other) : JsonValue() { *this = other; }

// Takes the payload word as it is; resetting other to null keeps the two values from freeing the
// same storage.
JsonValue::JsonValue(JsonValue&& other) noexcept : kind_(other.kind_), u_(other.u_) {
    other.kind_ = Kind::null;
    other.u_ = 0;
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this == &other) return *this;
    // Builds the duplicate first and moves it in only at the end, so a throwing allocation leaves
    // *this unchanged.
    JsonValue copy;
    copy.kind_ = other.kind_;
    switch (other.kind_) {
    // A null string pointer stands for the empty string and is copied as null.
    case Kind::string: copy.s_ = other.s_ ? new std::string(*other.s_) : nullptr; break;
    case Kind::array: copy.items_ = Block<JsonValue>::make(other.items().begin(), other.items().size()); break;
    case Kind::object:
        copy.members_ = Block<Member>::make(other.members().begin(), other.members().size());
        break;
    // As in the move constructor, the payload of a scalar kind is carried by copying u_.
    default: copy.u_ = other.u_;
    }
    return *this = std::move(copy);
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (this == &other) return *this;
    // Frees the current storage before taking over other's, then leaves other null so its
    // destructor frees nothing.
    release();
    kind_ = other.kind_;
    u_ = other.u_;
    other.kind_ = Kind::null;
    other.u_ = 0;
    return *this;
}

JsonValue::~JsonValue() { release(); }

void JsonValue::release() noexcept {
    switch (kind_) {
    case Kind::string: delete s_; break;
    case Kind::array: Block<JsonValue>::destroy(items_); break;
    case Kind::object: Block<Member>::destroy(members_); break;
    default: break;
    }
    // Leaves the value null, so a later release or destructor frees nothing twice.
    kind_ = Kind::null;
    u_ = 0;
}

JsonValue JsonValue::make_bool(bool b) {
    JsonValue v;
    v.kind_ = Kind::boolean;
    v.b_ = b;
    return v;
}
JsonValue JsonValue::make_uint(std::uint64_t u) {
    JsonValue v;
    v.kind_ = Kind::unsigned_int;
    v.u_ = u;
    return v;
}
JsonValue JsonValue::make_int(std::int64_t i) {
    // Non-negative integers are always stored as unsigned_int, so signed_int only ever holds a
    // negative number; make_int(5) and make_uint(5) build the same value.
    if (i >= 0) return make_uint(static_cast<std::uint64_t>(i));
    JsonValue v;
    v.kind_ = Kind::signed_int;
    v.i_ = i;
    return v;
}
JsonValue JsonValue::make_float(double d) {
    JsonValue v;
    v.kind_ = Kind::floating;
    v.d_ = d;
    return v;
}
JsonValue JsonValue::make_string(std::string s) {
    JsonValue v;
    v.kind_ = Kind::string;
    // An empty string allocates nothing and is kept as a null pointer.
    v.s_ = s.empty() ? nullptr : new std::string(std::move(s));
    return v;
}
JsonValue JsonValue::make_array(std::vector<JsonValue> items) {
    JsonValue v;
    v.kind_ = Kind::array;
    // The move iterators let the block take the elements out of the vector instead of copying
    // them.
    v.items_ = Block<JsonValue>::make(std::make_move_iterator(items.begin()), items.size());
    return v;
}
JsonValue JsonValue::make_object(std::vector<Member> members) {
    JsonValue v;
    v.kind_ = Kind::object;
    v.members_ = Block<Member>::make(std::make_move_iterator(members.begin()), members.size());
    return v;
}

const std::string& JsonValue::as_string() const {
    // Non-strings and the empty string both answer this one shared empty string.
    static const std::string empty;
    return kind_ == Kind::string && s_ ? *s_ : empty;
}

std::span<const JsonValue> JsonValue::items() const {
    if (kind_ != Kind::array || items_ == nullptr) return {};
    return {items_->begin(), items_->size};
}

std::span<const JsonValue::Member> JsonValue::members() const {
    if (kind_ != Kind::object || members_ == nullptr) return {};
    return {members_->begin(), members_->size};
}

double JsonValue::as_double() const {
    switch (kind_) {
    case Kind::unsigned_int: return static_cast<double>(u_);
    case Kind::signed_int: return static_cast<double>(i_);
    case Kind::floating: return d_;
    // Non-numbers read as 0; callers that must reject them check is_number first, as read_f64
    // does.
    default: return 0;
    }
}

// A linear scan in member order. A parsed object with a repeated key keeps every member, and this
// answers the first match.
const JsonValue* JsonValue::find(std::string_view key) const {
    for (const auto& [k, v] : members())
        if (k == key) return &v;
    return nullptr;
}

namespace {

// A string as a debugging form shows it: quoted, with escapes.
std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace

// Produces the phrase used in invalid-type messages, such as integer `7` or string "a"; arrays and
// objects are named only by their kind.
std::string JsonValue::describe() const {
    switch (kind_) {
    case Kind::null: return "null";
    case Kind::boolean: return std::string("boolean `") + (b_ ? "true" : "false") + "`";
    case Kind::unsigned_int: return "integer `" + std::to_string(u_) + "`";
    case Kind::signed_int: return "integer `" + std::to_string(i_) + "`";
    case Kind::floating: {
        if (std::isnan(d_)) return "floating point `NaN`";
        if (std::isinf(d_)) return d_ > 0 ? "floating point `inf`" : "floating point `-inf`";
        // Finite floats use the writer's shortest form, so 2.0 reads as floating point `2.0`.
        return "floating point `" + format_f64(d_) + "`";
    }
    case Kind::string: return "string " + debug_quote(as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
    }
    return "value";
}

// ---------------------------------------------------------------- parsing

namespace {

// Deepest nesting of arrays and objects accepted; opening the 129th nested container stops the
// parse.
constexpr std::size_t max_depth = 128;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    JsonValue result;

    // Each scalar callback adds its value at once; returning true lets the parser go on.
    bool null() override { return put(JsonValue()); }
    bool boolean(bool b) override { return put(JsonValue::make_bool(b)); }
    bool number_integer(number_integer_t i) override {
        // Only negative texts arrive here, so 0 can only be "-0": a float.
        if (i == 0) return put(JsonValue::make_float(-0.0));
        return put(JsonValue::make_int(i));
    }
    bool number_unsigned(number_unsigned_t u) override { return put(JsonValue::make_uint(u)); }
    bool number_float(number_float_t d, const string_t&) override { return put(JsonValue::make_float(d)); }
    // Moves the parser's buffer into the value instead of copying it.
    bool string(string_t& s) override { return put(JsonValue::make_string(std::move(s))); }
    // Returning false would stop the parse.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& k) override {
        // Held until the next value or container takes it, in put or open.
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // The kept message lets parse_json report it; returning false ends the parse.
        error = ex.what();
        return false;
    }

    std::string error;

private:
    struct Open {
        bool object;
        std::size_t first;  // where its content starts in items_ or members_
        std::string key;    // the key this container is stored under in its parent
    };

    bool put(JsonValue v) {
        // With no container open, the value is the whole document.
        if (stack_.empty()) {
            result = std::move(v);
        } else if (stack_.back().object) {
            // An object member pairs the value with the key seen just before it.
            members_.emplace_back(std::move(pending_key_), std::move(v));
        } else {
            items_.push_back(std::move(v));
        }
        return true;
    }
    bool open(bool object) {
        if (stack_.size() >= max_depth) {
            error = "recursion limit exceeded";
            return false;
        }
        // The parent's pending key moves into the frame, so keys read inside the new container
        // cannot overwrite it; close restores it.
        stack_.push_back({object, object ? members_.size() : items_.size(), std::move(pending_key_)});
        return true;
    }
    bool close() {
        Open done = std::move(stack_.back());
        stack_.pop_back();
        // Restoring the key before put stores the finished container under the name it was opened
        // with: in {"a":[1]} the array lands under "a".
        pending_key_ = std::move(done.key);
        return put(done.object ? JsonValue::make_object(take_from(members_, done.first))
                               : JsonValue::make_array(take_from(items_, done.first)));
    }
    // The content of a closed container, moved into a vector of its exact size.
    template <typename T>
    static std::vector<T> take_from(std::deque<T>& open_content, std::size_t first) {
        std::vector<T> out;
        // For {"x":1,"y":[2,3]}, closing the inner array takes 2 and 3 from first onward and
        // leaves the content of outer containers in place.
        out.reserve(open_content.size() - first);
        std::move(open_content.begin() + static_cast<std::ptrdiff_t>(first), open_content.end(),
                  std::back_inserter(out));
        // Removing the moved-from tail leaves the deque holding only the content of containers
        // still open.
        open_content.erase(open_content.begin() + static_cast<std::ptrdiff_t>(first), open_content.end());
        return out;
    }

    std::vector<Open> stack_;
    // The content of every open container, innermost last. A deque grows
    // without moving what it holds, so reading a long array never needs
    // twice its size at once, and each finished container gets a vector of
    // its exact size.
    std::deque<JsonValue> items_;
    std::deque<JsonValue::Member> members_;
    std::string pending_key_;
};

}  // namespace

JsonValue parse_json(std::string_view text) {
    TreeBuilder builder;
    bool ok = false;
    try {
        // Strict mode makes any text after the first value an error.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true);
    } catch (const std::exception& e) {
        // Exceptions escaping the parse, including ones raised while building values, become
        // JsonError with the same message.
        throw JsonError(e.what());
    }
    // An empty message means the parse stopped without a reported reason.
    if (!ok) throw JsonError(builder.error.empty() ? "invalid JSON" : builder.error);
    // The parser takes a NUL byte for the end of the text, as C strings have
    // it; in a file or a body it is content, and after the value it trails.
    if (text.find('\0') != std::string_view::npos) throw JsonError("trailing characters");
    return std::move(builder.result);
}

std::string to_json(const JsonValue& value) {
    JsonWriter w;
    w.value(value);
    return w.take();
}

// ---------------------------------------------------------------- reading values

void fail_invalid_type(const JsonValue& v, std::string_view expected) {
    // With a string where a boolean is wanted, the message reads: invalid type: string "x",
    // expected a boolean.
    throw JsonError("invalid type: " + v.describe() + ", expected " + std::string(expected));
}

bool read_bool(const JsonValue& v) {
    if (v.kind() != JsonValue::Kind::boolean) fail_invalid_type(v, "a boolean");
    return v.as_bool();
}

std::string read_string(const JsonValue& v) {
    if (!v.is_string()) fail_invalid_type(v, "a string");
    return v.as_string();
}

namespace {

// A signed_int is always negative, so it counts as the right type with a wrong value; floats and
// other kinds count as wrong types.
std::uint64_t read_unsigned(const JsonValue& v, std::uint64_t max, std::string_view name) {
    switch (v.kind()) {
    case JsonValue::Kind::unsigned_int:
        if (v.as_uint() > max)
            throw JsonError("invalid value: " + v.describe() + ", expected " + std::string(name));
        return v.as_uint();
    case JsonValue::Kind::signed_int:
        throw JsonError("invalid value: " + v.describe() + ", expected " + std::string(name));
    // fail_invalid_type always throws, so no path leaves the switch without a result.
    default: fail_invalid_type(v, name);
    }
}

}  // namespace

std::uint32_t read_u32(const JsonValue& v) {
    // The cast cannot truncate, because read_unsigned already rejected values above the u32
    // maximum.
    return static_cast<std::uint32_t>(read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t read_u64(const JsonValue& v) {
    return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

float read_f32(const JsonValue& v) {
    if (!v.is_number()) fail_invalid_type(v, "f32");
    // Any numeric kind is accepted, integers included; narrowing to float keeps only about 7
    // significant digits.
    return static_cast<float>(v.as_double());
}

double read_f64(const JsonValue& v) {
    if (!v.is_number()) fail_invalid_type(v, "f64");
    return v.as_double();
}

// Accepts a unit variant as its bare name, "b", or as a one-member map whose value is null,
// {"b":null}. The answer is the name's index in accepted.
std::size_t read_variant(const JsonValue& v, std::span<const std::string_view> accepted) {
    const std::string* name = nullptr;
    if (v.is_string()) {
        name = &v.as_string();
    } else if (v.is_object()) {
        if (v.members().size() != 1)
            throw JsonError("invalid value: map, expected map with a single key");
        name = &v.members()[0].first;
        if (!v.members()[0].second.is_null()) fail_invalid_type(v.members()[0].second, "unit variant");
    } else {
        fail_invalid_type(v, "string or map");
    }
    for (std::size_t i = 0; i < accepted.size(); ++i)
        if (*name == accepted[i]) return i;
    // For accepted {a, b} and name c, the message reads: unknown variant `c`, expected one of `a`,
    // `b`.
    std::string msg = "unknown variant `" + *name + "`, expected ";
    if (accepted.size() == 1) {
        msg += "`" + std::string(accepted[0]) + "`";
    } else {
        msg += "one of ";
        for (std::size_t i = 0; i < accepted.size(); ++i) {
            if (i) msg += ", ";
            msg += "`" + std::string(accepted[i]) + "`";
        }
    }
    throw JsonError(msg);
}

// ---------------------------------------------------------------- records

RecordReader::RecordReader(const JsonValue& v, std::string_view record_name, std::vector<std::string_view> fields,
                           std::vector<std::pair<std::string_view, std::string_view>> aliases)
    : fields_(std::move(fields)), values_(fields_.size(), nullptr) {
    if (v.is_object()) {
        // Keys that match no field are ignored. An alias is first renamed to its field, so a key
        // and its alias together count as a duplicate.
        for (const auto& [key, value] : v.members()) {
            std::string_view name = key;
            // When several aliases equal the key, the last one listed wins.
            for (const auto& [alias, field] : aliases)
                if (key == alias) name = field;
            for (std::size_t i = 0; i < fields_.size(); ++i) {
                if (fields_[i] != name) continue;
                if (values_[i]) throw JsonError("duplicate field `" + std::string(name) + "`");
                values_[i] = &value;
                break;
            }
        }
    } else if (v.is_array()) {
        // Array elements fill fields by position; a shorter array leaves the remaining fields null
        // for require to report.
        if (v.items().size() > fields_.size())
            throw JsonError("invalid length " + std::to_string(v.items().size()) +
                            ", expected fewer elements in array");
        for (std::size_t i = 0; i < v.items().size(); ++i) values_[i] = &v.items()[i];
    } else {
        fail_invalid_type(v, record_name);
    }
}

// Null both for an unknown field name and for a field the input lacked.
const JsonValue* RecordReader::get(std::string_view field) const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i] == field) return values_[i];
    return nullptr;
}

const JsonValue& RecordReader::require(std::string_view field) const {
    const JsonValue* v = get(field);
    if (!v) throw JsonError("missing field `" + std::string(field) + "`");
    return *v;
}

// ---------------------------------------------------------------- writing

namespace {

// Lays out shortest digits the way the writer's number format does: plain
// decimals for moderate exponents, otherwise "d.ddde±x" without a plus sign.
std::string layout_shortest(bool negative, std::string digits, int exp10, int max_point) {
    // exp10 is the exponent of the first digit in scientific form.
    const int length = static_cast<int>(digits.size());
    // With digits "12345" and exp10 3, kk is 4, and the second branch gives 1234.5.
    const int kk = exp10 + 1;  // position of the decimal point after the first kk digits
    std::string out = negative ? "-" : "";
    // Whole numbers: 1e2 has digits "1" and kk 3, padded to 100.0.
    if (kk >= length && kk <= max_point) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_point) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // Scientific form: 1.5e-7 has digits "15" and kk -6 and prints 1.5e-7; the exponent
        // carries no plus sign.
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

template <typename F>
std::string format_shortest(F value, int max_point) {
    // Zero is handled first, and the sign of -0.0 is kept.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    // Scientific form without a precision gives the fewest digits that read back to the same
    // value, such as 1.2345e+03.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = false;
    if (sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // stoi accepts the leading sign, so "+03" gives 3.
    const int exp10 = std::stoi(std::string(sci.substr(e + 1)));
    return layout_shortest(negative, std::move(digits), exp10, max_point);
}

}  // namespace

std::string format_f32(float f) { return format_shortest(f, 13); }
// The limit is on kk: in f64, 1e15 has kk 16 and prints 1000000000000000.0, while 1e16 has kk 17
// and prints 1e16.
std::string format_f64(double d) { return format_shortest(d, 16); }

std::string quote_json(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

void JsonWriter::newline_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

// Puts the separator before each value. There is none right after a key or at the top level;
// otherwise a comma comes before every value but the first in its container, then, in pretty mode,
// a newline and indent.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    // Indentation is two spaces per open container, so a member of a top-level object gets two.
    if (pretty_) newline_indent(has_items_.size());
}

void JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    has_items_.push_back(false);
}

void JsonWriter::end_object() {
    const bool had = has_items_.back();
    has_items_.pop_back();
    // An empty container closes on the same line, giving {} or [].
    if (pretty_ && had) newline_indent(has_items_.size());
    out_ += '}';
}

void JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    has_items_.push_back(false);
}

void JsonWriter::end_array() {
    const bool had = has_items_.back();
    has_items_.pop_back();
    if (pretty_ && had) newline_indent(has_items_.size());
    out_ += ']';
}

void JsonWriter::key(std::string_view k) {
    // Keys pass through before_value, so the comma and indent come before the key, and after_key_
    // keeps the value that follows from getting another.
    before_value();
    out_ += quote_json(k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void JsonWriter::string(std::string_view s) {
    before_value();
    out_ += quote_json(s);
}

void JsonWriter::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::uint(std::uint64_t u) {
    before_value();
    out_ += std::to_string(u);
}

void JsonWriter::integer(std::int64_t i) {
    before_value();
    out_ += std::to_string(i);
}

void JsonWriter::f32(float f) {
    before_value();
    // JSON has no NaN or infinity, so non-finite floats are written as null.
    out_ += std::isfinite(f) ? format_f32(f) : "null";
}

void JsonWriter::f64(double d) {
    before_value();
    out_ += std::isfinite(d) ? format_f64(d) : "null";
}

void JsonWriter::raw(std::string_view json) {
    before_value();
    // The text goes out unchecked, so the caller must pass exactly one whole JSON value.
    out_ += json;
}

void JsonWriter::value(const JsonValue& v) {
    switch (v.kind()) {
    case JsonValue::Kind::null: null(); break;
    case JsonValue::Kind::boolean: boolean(v.as_bool()); break;
    case JsonValue::Kind::unsigned_int: uint(v.as_uint()); break;
    case JsonValue::Kind::signed_int: integer(v.as_int()); break;
    // Every stored float goes out through the f64 path, so -0.0 is written as -0.0.
    case JsonValue::Kind::floating: f64(v.as_double()); break;
    case JsonValue::Kind::string: string(v.as_string()); break;
    case JsonValue::Kind::array:
        begin_array();
        for (const auto& item : v.items()) value(item);
        end_array();
        break;
    case JsonValue::Kind::object:
        begin_object();
        for (const auto& [k, item] : v.members()) {
            key(k);
            value(item);
        }
        end_object();
        break;
    }
}

}  // namespace quillora::common
