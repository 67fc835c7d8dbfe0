#pragma once
// Strict JSON: a value tree that keeps every member in order (duplicates
// included, so record readers can refuse them), the record reader rules, and
// an exact writer.
//
// Record rules: unknown keys are skipped, a known key given twice fails, null
// only where a field is optional, a missing key takes the record's default or
// fails, a record may be an array of its values in key order, integers have no
// fraction or exponent and are in range. Failure messages follow the usual
// deserializer wording ("missing field `word`", "invalid type: floating point
// `20.0`, expected u32", ...), and a failed read never yields a partial record.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora::common {

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JsonValue {
public:
    enum class Kind { null, boolean, unsigned_int, signed_int, floating, string, array, object };
    using Member = std::pair<std::string, JsonValue>;

    JsonValue() noexcept : u_(0) {}
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue();

    static JsonValue make_bool(bool b);
    static JsonValue make_uint(std::uint64_t u);
    static JsonValue make_int(std::int64_t i);  // negative values only; others become unsigned
    static JsonValue make_float(double d);
    static JsonValue make_string(std::string s);
    static JsonValue make_array(std::vector<JsonValue> items = {});
    static JsonValue make_object(std::vector<Member> members = {});

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::null; }
    bool is_string() const { return kind_ == Kind::string; }
    bool is_object() const { return kind_ == Kind::object; }
    bool is_array() const { return kind_ == Kind::array; }
    bool is_number() const {
        return kind_ == Kind::unsigned_int || kind_ == Kind::signed_int || kind_ == Kind::floating;
    }

    // Each answers its kind's content, and false, 0 or empty for a value of
    // another kind.
    bool as_bool() const { return kind_ == Kind::boolean && b_; }
    std::uint64_t as_uint() const { return kind_ == Kind::unsigned_int ? u_ : 0; }
    std::int64_t as_int() const { return kind_ == Kind::signed_int ? i_ : 0; }
    double as_double() const;  // any number kind
    const std::string& as_string() const;
    std::span<const JsonValue> items() const;
    std::span<const Member> members() const;

    // First member named `key`, or nullptr.
    const JsonValue* find(std::string_view key) const;

    // How a reading error names this value: "null", "boolean `true`",
    // "integer `5`", "floating point `20.0`", "string \"x\"", "sequence", "map".
    std::string describe() const;

private:
    template <typename T>
    struct Block;  // a container's content: its size, then its elements
    void release() noexcept;

    // Sixteen bytes a value: a record file is mostly small values, and a
    // tree of large ones costs many times the text it was read from. Strings
    // and containers live behind a pointer, which stays null while they are
    // empty; a container's elements share one allocation with their count.
    Kind kind_ = Kind::null;
    union {
        bool b_;
        std::uint64_t u_;
        std::int64_t i_;
        double d_;
        std::string* s_;
        Block<JsonValue>* items_;
        Block<Member>* members_;
    };
};

// Parses one JSON text (surrounding white space allowed, nothing after it).
// Member order and repeated keys are kept. "-0" reads as the floating point
// -0.0. Throws JsonError.
JsonValue parse_json(std::string_view text);

// Compact text of a value (members in their order).
std::string to_json(const JsonValue& value);

// ---- Reading single values. Each throws JsonError with the usual wording. ----
bool read_bool(const JsonValue& v);
std::string read_string(const JsonValue& v);
std::uint32_t read_u32(const JsonValue& v);
std::uint64_t read_u64(const JsonValue& v);
float read_f32(const JsonValue& v);   // any number, to the nearest float
double read_f64(const JsonValue& v);  // any number

// An enum value: a string equal (exactly) to one of `accepted`, or an object
// whose only member is such a name with a null value. Answers the index in
// `accepted`. Unknown names fail with "unknown variant `x`, expected one of
// `a`, `b`" listing `accepted` in order.
std::size_t read_variant(const JsonValue& v, std::span<const std::string_view> accepted);

[[noreturn]] void fail_invalid_type(const JsonValue& v, std::string_view expected);

// ---- Reading records ----
// Checks the record's shape and finds its fields. `fields` are the field names
// in declaration order; `aliases` maps a second name onto a field (both count
// as one key for the duplicate rule).
class RecordReader {
public:
    RecordReader(const JsonValue& v, std::string_view record_name, std::vector<std::string_view> fields,
                 std::vector<std::pair<std::string_view, std::string_view>> aliases = {});

    // The field's value, or nullptr when it is missing.
    const JsonValue* get(std::string_view field) const;
    // The field's value; fails with "missing field `name`" when it is missing.
    const JsonValue& require(std::string_view field) const;

private:
    std::vector<std::string_view> fields_;
    std::vector<const JsonValue*> values_;
};

// ---- Writing ----
// Writes JSON text either compactly or pretty with a two-space indent (one
// member per line, "key": value, empty containers as [] and {}, no newline at
// the end). Strings are escaped for quotation mark, backslash and control
// characters only; everything else stays UTF-8.
class JsonWriter {
public:
    explicit JsonWriter(bool pretty = false) : pretty_(pretty) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void string(std::string_view s);
    void boolean(bool b);
    void null();
    void uint(std::uint64_t u);
    void integer(std::int64_t i);
    // Shortest text that reads back as the same float; whole values keep
    // ".0" (2.0); null when not finite.
    void f32(float f);
    void f64(double d);
    // Writes already-formed JSON text as one value.
    void raw(std::string_view json);
    void value(const JsonValue& v);

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void newline_indent(std::size_t depth);

    bool pretty_;
    std::string out_;
    std::vector<bool> has_items_;  // per open container
    bool after_key_ = false;
};

// Shortest round-trip decimal text of a finite float/double in the writer's
// format ("1.5", "2.0", "1e20", "1.5e-7").
std::string format_f32(float f);
std::string format_f64(double d);

// Escapes and quotes a string as the writer does.
std::string quote_json(std::string_view s);

}  // namespace quillora::common
