// The JSON value every module shares. Integers and doubles stay apart
// (1 and 1.0 are different values), a boolean is never an integer, integers
// beyond 64 bits are kept exactly, and objects keep their insertion order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brackmoor::json {

// Base of every error of this module. Messages are fixed sentences.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value was used as a kind it is not, or a key/index was missing.
class TypeError : public Error {
public:
    using Error::Error;
};

class Value;

namespace detail {
struct ObjectAccess;
}

// An integer outside the int64 range, kept as its exact canonical decimal
// text (optional leading '-', no leading zeros).
struct BigInteger {
    std::string digits;
    bool operator==(const BigInteger&) const = default;
};

using Array = std::vector<Value>;

// Members in insertion order. Large objects carry a hash index so that
// lookups stay constant time; the index never changes on a const call, so
// concurrent readers are safe.
class Object {
public:
    using Member = std::pair<std::string, Value>;
    using Members = std::vector<Member>;
    using iterator = Members::iterator;
    using const_iterator = Members::const_iterator;

    Object() noexcept;
    Object(std::initializer_list<Member> members);  // a repeated key keeps its last value
    Object(const Object& other);
    Object(Object&& other) noexcept;
    Object& operator=(const Object& other);
    Object& operator=(Object&& other) noexcept;
    ~Object();

    std::size_t size() const noexcept { return members_.size(); }
    bool empty() const noexcept { return members_.empty(); }
    iterator begin() noexcept { return members_.begin(); }
    iterator end() noexcept { return members_.end(); }
    const_iterator begin() const noexcept { return members_.begin(); }
    const_iterator end() const noexcept { return members_.end(); }
    const Members& members() const noexcept { return members_; }

    // nullptr when absent.
    Value* find(std::string_view key) noexcept;
    const Value* find(std::string_view key) const noexcept;
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
    // Throws TypeError when absent.
    Value& at(std::string_view key);
    const Value& at(std::string_view key) const;

    // Replaces the value of an existing key in place, else appends.
    Value& insert_or_assign(std::string_view key, Value value);
    // True when the key was present.
    bool erase(std::string_view key);
    void clear() noexcept;
    void reserve(std::size_t n) { members_.reserve(n); }

    // Equal members regardless of order (as Python compares dicts).
    bool operator==(const Object& other) const;

private:
    friend struct detail::ObjectAccess;
    struct Index;
    Members members_;
    std::unique_ptr<Index> index_;

    std::ptrdiff_t position(std::string_view key) const noexcept;
    void rebuild_index();
    void unindex(std::size_t at) noexcept;
};

class Value {
public:
    enum class Kind : std::uint8_t { null, boolean, integer, big_integer, number, string, array, object };

    Value() noexcept : data_(nullptr) {}
    Value(std::nullptr_t) noexcept : data_(nullptr) {}
    Value(bool b) noexcept : data_(b) {}
    Value(int i) noexcept : data_(static_cast<std::int64_t>(i)) {}
    Value(long i) noexcept : data_(static_cast<std::int64_t>(i)) {}
    Value(long long i) noexcept : data_(static_cast<std::int64_t>(i)) {}
    Value(unsigned int i) noexcept : data_(static_cast<std::int64_t>(i)) {}
    Value(unsigned long i);       // beyond int64 becomes a big integer
    Value(unsigned long long i);  // beyond int64 becomes a big integer
    Value(double d) noexcept : data_(d) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string s) noexcept : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(Array a) noexcept : data_(std::move(a)) {}
    Value(Object o) noexcept : data_(std::move(o)) {}
    Value(BigInteger b);  // normalised: a value that fits int64 becomes an int64

    // An integer from its decimal text (optional '-', digits, no leading
    // zeros); any size. Throws TypeError on other text.
    static Value integer_from_text(std::string_view decimal);

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool is_null() const noexcept { return kind() == Kind::null; }
    bool is_bool() const noexcept { return kind() == Kind::boolean; }
    bool is_int64() const noexcept { return kind() == Kind::integer; }
    bool is_big_integer() const noexcept { return kind() == Kind::big_integer; }
    // Either integer kind; never true for a boolean or a double.
    bool is_integer() const noexcept { return is_int64() || is_big_integer(); }
    bool is_double() const noexcept { return kind() == Kind::number; }
    bool is_string() const noexcept { return kind() == Kind::string; }
    bool is_array() const noexcept { return kind() == Kind::array; }
    bool is_object() const noexcept { return kind() == Kind::object; }

    // Accessors throw TypeError on another kind.
    bool as_bool() const;
    std::int64_t as_int64() const;
    const BigInteger& as_big_integer() const;
    double as_double() const;
    const std::string& as_string() const;
    std::string& as_string();
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    // Decimal text of either integer kind.
    std::string integer_text() const;

    // Object shortcuts; throw TypeError when this is not an object.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    const Value& at(std::string_view key) const;
    Value& at(std::string_view key);
    // Array element; throws TypeError when out of range or not an array.
    const Value& at(std::size_t index) const;
    Value& at(std::size_t index);

    // Deep equality: kinds must match (1 != 1.0, true != 1); doubles compare
    // by value; objects compare regardless of member order.
    bool operator==(const Value& other) const;

private:
    std::variant<std::nullptr_t, bool, std::int64_t, BigInteger, double, std::string, Array, Object> data_;
};

const char* kind_name(Value::Kind kind) noexcept;

}  // namespace brackmoor::json
