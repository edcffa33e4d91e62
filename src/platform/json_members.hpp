#pragma once

// Records whose members are listed once, in their stored order, and read and written from that
// one list, so the reader and the writer cannot drift apart. A record type R has a
// `static constexpr std::string_view type_name` and lists its members with a function
// `json_members(std::type_identity<R>)` next to its definition, returning a tuple of `Member`s.
// Such a record is read wherever a value is decoded (`json::read<R>`, a member of another record,
// an element of a vector); records nested in a member (directly, in a vector or in an optional)
// are written through their own lists.
//
// Written into an ordered object the members keep the list's order (the stored form); into a
// plain object they come out in ascending key order.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/json.hpp"

namespace vesk::json {

enum class Presence {
    Required,   // absent fails the read
    Defaulted,  // absent reads as the type's empty value; null is still a type error
    Optional,   // absent or null reads as none; none is left out of the written object
    Nullable    // absent or null reads as none; none is written as null
};

// A member of `Record` held in `field`.
template <class Record, class T>
struct Member {
    std::string_view key;
    T Record::*field;
    Presence presence;
};

template <class Record, class T>
constexpr Member<Record, T> required_member(std::string_view key, T Record::*field) {
    return {key, field, Presence::Required};
}

template <class Record, class T>
constexpr Member<Record, T> defaulted_member(std::string_view key, T Record::*field) {
    return {key, field, Presence::Defaulted};
}

template <class Record, class T>
constexpr Member<Record, std::optional<T>> optional_member(std::string_view key,
                                                           std::optional<T> Record::*field) {
    return {key, field, Presence::Optional};
}

template <class Record, class T>
constexpr Member<Record, std::optional<T>> nullable_member(std::string_view key,
                                                           std::optional<T> Record::*field) {
    return {key, field, Presence::Nullable};
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

}  // namespace detail

template <class T>
concept ListedRecord = requires {
    json_members(std::type_identity<T>{});
    { T::type_name } -> std::convertible_to<std::string_view>;
};

// Fills a `Record` from the object being read, member by member in the list's order.
template <ListedRecord Record>
Record read_members(ObjectReader& reader) {
    Record record;
    const auto read_one = [&]<class T>(const Member<Record, T>& member) {
        if constexpr (detail::IsOptional<T>::value)
            record.*member.field = reader.optional<typename T::value_type>(member.key);
        else if (member.presence == Presence::Required)
            record.*member.field = reader.required<T>(member.key);
        else
            record.*member.field = reader.get_or<T>(member.key, T{});
    };
    std::apply([&](const auto&... members) { (read_one(members), ...); },
               json_members(std::type_identity<Record>{}));
    return record;
}

template <ListedRecord T>
struct Decoder<T> {
    static Result<T> decode(const Document& document, const Json& value) {
        return decode_object<T>(document, value, read_members<T>);
    }
};

template <class Out = OrderedJson, ListedRecord Record>
Out record_value(const Record& record);

// One member's value: a listed record through its list, a vector element by element, anything
// else as the JSON library converts it.
template <class Out, class T>
Out member_value(const T& value) {
    if constexpr (ListedRecord<T>) {
        return record_value<Out>(value);
    } else if constexpr (detail::IsVector<T>::value) {
        Out out = Out::array();
        for (const auto& element : value) out.push_back(member_value<Out>(element));
        return out;
    } else {
        return Out(value);
    }
}

// The record as a JSON object: `OrderedJson` for the stored form, `Json` for an answer.
template <class Out, ListedRecord Record>
Out record_value(const Record& record) {
    Out out = Out::object();
    const auto write_one = [&]<class T>(const Member<Record, T>& member) {
        const T& value = record.*member.field;
        if constexpr (detail::IsOptional<T>::value) {
            if (value)
                out[std::string(member.key)] = member_value<Out>(*value);
            else if (member.presence == Presence::Nullable)
                out[std::string(member.key)] = nullptr;
        } else {
            out[std::string(member.key)] = member_value<Out>(value);
        }
    };
    std::apply([&](const auto&... members) { (write_one(members), ...); },
               json_members(std::type_identity<Record>{}));
    return out;
}

// The stored form as text: compact, members in the list's order.
template <ListedRecord Record>
std::string record_text(const Record& record) {
    return dump(record_value<OrderedJson>(record));
}

}  // namespace vesk::json
