#include "platform/json.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <variant>

namespace vesk::json {

namespace {

// Reports to the parser's caller how far into the text the lexer has read, so that SAX events
// can be given positions; nlohmann's own events carry none.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, const char** last_read) : at_(at), last_read_(last_read) {}
    reference operator*() const {
        *last_read_ = at_;
        return *at_;
    }
    CountingIterator& operator++() {
        ++at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++at_;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_;
    const char** last_read_;
};

std::string expected_integer_name(bool is_signed, std::size_t size) {
    std::string name = std::to_string(size * 8);
    name.insert(name.begin(), is_signed ? 'i' : 'u');
    return name;
}

}  // namespace

class DomBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    DomBuilder(Document& document, const char* text, const char** last_read)
        : document_(document), text_(text), last_read_(last_read) {}

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(number_float_t value, const string_t&) { return scalar(Json(value)); }
    bool string(string_t& value) { return scalar(Json(std::move(value))); }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) {
        frames_.push_back({place(Json::object()), {}, {}});
        return true;
    }
    bool key(string_t& name) {
        Frame& top = frames_.back();
        if (top.value->contains(name)) {
            error_ = "duplicate field `" + name + "`" + document_.position_text(offset());
            return false;
        }
        top.key = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        frames_.push_back({place(Json::array()), {}, {}});
        return true;
    }
    bool end_array() {
        Frame& top = frames_.back();
        // Array elements only reach their final address once the array is complete.
        for (std::size_t i = 0; i < top.element_ends.size(); ++i)
            document_.end_offsets_[&(*top.value)[i]] = top.element_ends[i];
        return close();
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        if (!error_) error_ = syntax_message(position);
        return false;
    }

    const std::optional<std::string>& error() const { return error_; }

private:
    struct Frame {
        Json* value;
        std::string key;
        std::vector<std::size_t> element_ends;
    };

    std::size_t offset() const { return *last_read_ == nullptr ? 0 : *last_read_ - text_ + 1; }

    Json* place(Json value) {
        if (frames_.empty()) {
            *document_.root_ = std::move(value);
            return document_.root_.get();
        }
        Frame& top = frames_.back();
        if (top.value->is_array()) {
            top.value->push_back(std::move(value));
            return &top.value->back();
        }
        auto [slot, inserted] = top.value->get_ref<Json::object_t&>().emplace(top.key, std::move(value));
        return &slot->second;
    }

    void record_end(Json* slot) {
        if (!document_.tracks_positions_) return;
        if (!frames_.empty() && frames_.back().value->is_array())
            frames_.back().element_ends.push_back(offset());
        else
            document_.end_offsets_[slot] = offset();
    }

    bool scalar(Json value) {
        record_end(place(std::move(value)));
        return true;
    }

    bool close() {
        Json* finished = frames_.back().value;
        frames_.pop_back();
        record_end(finished);
        return true;
    }

    std::string syntax_message(std::size_t position) const {
        const std::size_t size = document_.text_.size();
        if (position >= size + 1 || (position == size && !frames_.empty())) {
            const char* what = frames_.empty()                   ? "a value"
                               : frames_.back().value->is_array() ? "a list"
                                                                  : "an object";
            return std::string("EOF while parsing ") + what + document_.position_text(size);
        }
        if (frames_.empty() && document_.root_->type() != Json::value_t::null)
            return "trailing characters" + document_.position_text(position);
        return "expected value" + document_.position_text(position);
    }

    Document& document_;
    const char* text_;
    const char** last_read_;
    std::vector<Frame> frames_;
    std::optional<std::string> error_;
};

Result<Document> Document::parse(std::string_view text) { return parse(text, false); }

Result<Document> Document::parse(std::string_view text, bool track_positions) {
    Document document;
    document.text_ = text;
    document.tracks_positions_ = track_positions;

    const char* last_read = nullptr;
    const char* begin = document.text_.data();
    DomBuilder builder(document, begin, &last_read);
    CountingIterator first(begin, &last_read), last(begin + text.size(), &last_read);
    const bool ok = Json::sax_parse(first, last, &builder, Json::input_format_t::json, true);
    if (!ok || builder.error()) {
        return fail(builder.error().value_or("expected value" + document.position_text(text.size())));
    }
    return document;
}

std::string Document::position_text(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i + 1 < offset; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

namespace {

// The member names and element indices that lead from `node` to `target`.
bool path_to(const Json& node, const Json* target, std::vector<std::variant<std::string, std::size_t>>& steps) {
    if (&node == target) return true;
    if (node.is_object()) {
        for (auto member = node.begin(); member != node.end(); ++member) {
            steps.emplace_back(member.key());
            if (path_to(*member, target, steps)) return true;
            steps.pop_back();
        }
    } else if (node.is_array()) {
        for (std::size_t i = 0; i < node.size(); ++i) {
            steps.emplace_back(i);
            if (path_to(node[i], target, steps)) return true;
            steps.pop_back();
        }
    }
    return false;
}

}  // namespace

std::string Document::where(const Json& value) const {
    if (tracks_positions_) {
        auto found = end_offsets_.find(&value);
        return position_text(found == end_offsets_.end() ? text_.size() : found->second);
    }
    std::vector<std::variant<std::string, std::size_t>> steps;
    auto tracked = parse(text_, true);
    if (!tracked || !path_to(*root_, &value, steps)) return position_text(text_.size());
    const Json* node = tracked->root_.get();
    for (const auto& step : steps) {
        if (const auto* key = std::get_if<std::string>(&step))
            node = &(*node)[*key];
        else
            node = &(*node)[std::get<std::size_t>(step)];
    }
    return tracked->where(*node);
}

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case Json::value_t::string: return "string " + dump(value);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string type_error(const Document& document, const Json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected) +
           document.where(value);
}

ObjectReader::ObjectReader(const Document& document, const Json& value, std::string_view type_name)
    : document_(document), value_(value) {
    if (!value.is_object()) error_ = type_error(document, value, "struct " + std::string(type_name));
}

const Json* ObjectReader::find(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    auto found = value_.find(key);
    return found == value_.end() ? nullptr : &*found;
}

template <std::integral T>
    requires(!std::same_as<T, bool>)
Result<T> Decoder<T>::decode(const Document& document, const Json& value) {
    const std::string expected = expected_integer_name(std::is_signed_v<T>, sizeof(T));
    if (value.is_number_unsigned()) {
        const std::uint64_t number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return fail("invalid value: " + describe(value) + ", expected " + expected +
                        document.where(value));
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        const std::int64_t number = value.get<std::int64_t>();
        const bool fits = std::is_signed_v<T>
                              ? number >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                                    number <= static_cast<std::int64_t>(std::numeric_limits<T>::max())
                              : number >= 0 && static_cast<std::uint64_t>(number) <=
                                                   static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        if (!fits)
            return fail("invalid value: " + describe(value) + ", expected " + expected +
                        document.where(value));
        return static_cast<T>(number);
    }
    return fail(type_error(document, value, expected));
}

template struct Decoder<std::uint8_t>;
template struct Decoder<std::uint16_t>;
template struct Decoder<std::uint32_t>;
template struct Decoder<std::uint64_t>;
template struct Decoder<std::int32_t>;
template struct Decoder<std::int64_t>;

Result<bool> Decoder<bool>::decode(const Document& document, const Json& value) {
    if (!value.is_boolean()) return fail(type_error(document, value, "a boolean"));
    return value.get<bool>();
}

Result<double> Decoder<double>::decode(const Document& document, const Json& value) {
    if (!value.is_number()) return fail(type_error(document, value, "f64"));
    return value.get<double>();
}

Result<std::string> Decoder<std::string>::decode(const Document& document, const Json& value) {
    if (!value.is_string()) return fail(type_error(document, value, "a string"));
    return value.get<std::string>();
}

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_pretty(const OrderedJson& value) {
    return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace vesk::json
