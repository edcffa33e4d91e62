/*
 * Turns JSON text into a tree, and turns a node of that tree back into a line and column for error
 * messages. Document::parse drives DomBuilder from nlohmann's SAX events, while CountingIterator
 * leaves the address of the last byte read in a pointer that both share. The tree holds no
 * positions, so Document::where first finds the node's path by address and then parses the kept
 * text again with EndFinder, which stops where that path ends. ObjectReader and the Decoder
 * specialisations check types and ranges on the tree and call where only when a check fails.
 */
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

    // Copies of the iterator all write through the same last_read pointer, so the caller sees
    // progress whichever copy the lexer advances.
    CountingIterator(const char* at, const char** last_read) : at_(at), last_read_(last_read) {}
    // The position is recorded on dereference, not on increment, so comparing with the end or
    // stepping onto it never reports a byte that was not read.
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

// Builds the type name used in messages from sign and byte width: signed with size 4 gives "i32",
// unsigned with size 1 gives "u8".
std::string expected_integer_name(bool is_signed, std::size_t size) {
    std::string name = std::to_string(size * 8);
    name.insert(name.begin(), is_signed ? 'i' : 'u');
    return name;
}

}  // namespace

// The SAX value types nlohmann's parser hands to its handlers.
struct SaxTypes {
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;
};

// Runs nlohmann's parser (which keeps one bit per level, no recursion) over `text` with `handler`,
// letting the handler know how far into the text the lexer has read.
template <class Handler>
bool run_parser(std::string_view text, Handler& handler, const char** last_read) {
    CountingIterator first(text.data(), last_read), last(text.data() + text.size(), last_read);
    // The final true asks for strict parsing, so anything but whitespace after the value is an
    // error. The result is also false when a handler stops the parse itself, as EndFinder does on
    // success.
    return Json::sax_parse(first, last, &handler, Json::input_format_t::json, true);
}

// Builds the document's tree from SAX events, with a stack of the open containers in place of
// recursion. It stays outside the unnamed namespace because Document befriends
// vesk::json::DomBuilder; a class inside one would be a different type without access to root_ and
// text_.
class DomBuilder : public SaxTypes {
public:
    // Takes the address of the document's own text, so document.text_ must be set before the
    // builder is made and stay unchanged while it runs.
    DomBuilder(Document& document, const char** last_read)
        : document_(document), text_(document.text_.data()), last_read_(last_read) {}

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(number_float_t value, const string_t&) { return scalar(Json(value)); }
    bool string(string_t& value) { return scalar(Json(std::move(value))); }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(string_t& name) {
        Frame& top = frames_.back();
        // The check has to happen here, since place() uses emplace, which would silently keep the
        // first value of a repeated name.
        if (top.value->contains(name)) {
            error_ = "duplicate field `" + name + "`" + document_.position_text(offset());
            return false;
        }
        // The name waits in the frame until the value's own event arrives and place() files it.
        top.key = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        // The first error is kept, so a more specific message is not replaced by a general syntax
        // message.
        if (!error_) error_ = syntax_message(position);
        return false;
    }

    const std::optional<std::string>& error() const { return error_; }

private:
    // An open container and, for an object, the name of the member being read. The pointer into
    // the tree stays valid because a parent array only grows once its open child has been closed
    // and its frame popped.
    struct Frame {
        Json* value;
        std::string key;
    };

    // Counts the bytes read so far, including the last one, or 0 before any read. A number ends
    // only when the lexer sees the byte after it, so for a number followed by another byte the
    // count includes that byte.
    std::size_t offset() const { return *last_read_ == nullptr ? 0 : *last_read_ - text_ + 1; }

    // Stores a finished scalar or a still empty container in the innermost open container, or as
    // the root when none is open, and returns its address inside the tree so that open() can go on
    // filling it.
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

    bool scalar(Json value) {
        place(std::move(value));
        return true;
    }

    bool open(Json container) {
        // Tested before the container is placed: 512 levels are accepted and the opening of the
        // 513th stops the parse.
        if (frames_.size() >= kMaxNestingDepth) {
            error_ = "recursion limit exceeded" + document_.position_text(offset());
            return false;
        }
        frames_.push_back({place(std::move(container)), {}});
        return true;
    }

    bool close() {
        frames_.pop_back();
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

namespace {

// One step from a container to a member: a member name or an element index.
using Step = std::variant<std::string, std::size_t>;

// The steps that lead from `root` to `target`, found without recursion.
std::optional<std::vector<Step>> path_to(const Json& root, const Json* target) {
    std::vector<Step> steps;
    if (&root == target) return steps;
    if (!root.is_structured()) return std::nullopt;
    struct Level {
        const Json* node;
        Json::const_iterator next;
        std::size_t index;
    };
    std::vector<Level> levels{{&root, root.cbegin(), 0}};  // always one more than `steps`
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.node->cend()) {
            levels.pop_back();
            // The root's level has no step leading to it, so steps is already empty when that
            // level is popped.
            if (!steps.empty()) steps.pop_back();
            continue;
        }
        const Json& child = *level.next;
        // The step is taken before the iterator and index advance, because both still describe
        // this child only until then.
        Step step = level.node->is_object() ? Step(level.next.key()) : Step(level.index);
        ++level.next;
        ++level.index;
        if (&child == target) {
            steps.push_back(std::move(step));
            return steps;
        }
        if (child.is_structured() && !child.empty()) {
            steps.push_back(std::move(step));
            // This may reallocate levels and leave the reference level dangling, so nothing may
            // use it after this point in the loop.
            levels.push_back({&child, child.cbegin(), 0});
        }
    }
    return std::nullopt;
}

// Parses the text again and stops where the value at the end of `target` ends, keeping only one
// small frame per level of the path it walks.
class EndFinder : public SaxTypes {
public:
    // Keeps a reference to the steps, which must outlive the finder.
    EndFinder(const std::vector<Step>& target, const char* text, const char** last_read)
        : target_(target), text_(text), last_read_(last_read) {}

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(number_integer_t) { return scalar(); }
    bool number_unsigned(number_unsigned_t) { return scalar(); }
    bool number_float(number_float_t, const string_t&) { return scalar(); }
    bool string(string_t&) { return scalar(); }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) { return open(false); }
    bool key(string_t& name) {
        levels_.back().key = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    std::optional<std::size_t> end() const { return end_; }

private:
    // The state of one open container; next_index matters only in arrays and key only in objects.
    struct Level {
        bool is_array;
        bool on_path;  // this container is on the way to the target
        std::size_t next_index = 0;
        std::string key;
    };

    // Whether the value that begins now lies on the path to the target.
    bool begin_value() {
        if (levels_.empty()) return true;
        Level& parent = levels_.back();
        // The index in target_ of the step that leads out of the innermost open container: with
        // only the root open it is 0.
        const std::size_t depth = levels_.size() - 1;
        bool on_path = false;
        if (parent.on_path && depth < target_.size()) {
            const Step& wanted = target_[depth];
            on_path = parent.is_array ? wanted == Step(parent.next_index) : wanted == Step(parent.key);
        }
        // Advances for each element, on the path or not, so that later elements are compared with
        // their true index.
        if (parent.is_array) ++parent.next_index;
        return on_path;
    }

    // Expects the value's own level not to be on the stack: a scalar never has one, and close()
    // pops it first. For the root both sizes are 0. For the steps "a" and 1 the match comes with
    // two containers open.
    bool reached(bool on_path) const { return on_path && levels_.size() == target_.size(); }

    // Records the end and returns false to halt the parser, so run_parser reports failure although
    // the search succeeded.
    bool finish() {
        end_ = *last_read_ == nullptr ? 0 : static_cast<std::size_t>(*last_read_ - text_ + 1);
        return false;  // nothing more to read
    }

    bool scalar() { return reached(begin_value()) ? finish() : true; }

    bool open(bool is_array) {
        // Must run before the push, as it looks at the parent on top of the stack.
        const bool on_path = begin_value();
        levels_.push_back({is_array, on_path, 0, {}});
        return true;
    }

    bool close() {
        const bool on_path = levels_.back().on_path;
        levels_.pop_back();
        // A container is matched at its closing bracket rather than its opening one, which is why
        // errors about a whole object point at its end.
        return reached(on_path) ? finish() : true;
    }

    const std::vector<Step>& target_;
    const char* text_;
    const char** last_read_;
    std::vector<Level> levels_;
    std::optional<std::size_t> end_;
};

}  // namespace

Result<Document> Document::parse(std::string_view text) {
    Document document;
    // The document keeps its own copy, as where() parses the text again after the caller's view
    // may be gone.
    document.text_ = text;
    // The lexer takes a NUL outside a string for the end of the input, which would accept
    // anything at all after it.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
        return fail("NUL byte in the text" + document.position_text(nul + 1));

    const char* last_read = nullptr;
    DomBuilder builder(document, &last_read);
    const bool ok = run_parser(document.text_, builder, &last_read);
    if (!ok || builder.error()) {
        return fail(builder.error().value_or("expected value" + document.position_text(text.size())));
    }
    // Moving the document out keeps node addresses, since the root lives on the heap behind root_;
    // where() depends on those addresses.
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

// The value must be a node of this document itself, not a copy, or the end of the text is
// reported. Each call walks the tree and parses the text again, a cost that decoding pays only on
// failure.
std::string Document::where(const Json& value) const {
    auto steps = path_to(*root_, &value);
    if (!steps) return position_text(text_.size());
    const char* last_read = nullptr;
    EndFinder finder(*steps, text_.data(), &last_read);
    (void)run_parser(text_, finder, &last_read);
    return position_text(finder.end().value_or(text_.size()));
}

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        // The parser stores negative integers under this type and all others as unsigned, so both
        // cases are needed to print the full range of each.
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        // Dumping supplies the quotes and escapes, so a string holding quotes or line breaks stays
        // readable on one line.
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
    // Set at construction, this error outranks the missing-field errors that required() would
    // otherwise raise, since find() returns null for a non-object.
    if (!value.is_object()) error_ = type_error(document, value, "struct " + std::string(type_name));
}

// Returns the node inside the tree rather than a copy, so that where() can locate it by address.
const Json* ObjectReader::find(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    auto found = value_.find(key);
    return found == value_.end() ? nullptr : &*found;
}

template <std::integral T>
    requires(!std::same_as<T, bool>)
Result<T> Decoder<T>::decode(const Document& document, const Json& value) {
    const std::string expected = expected_integer_name(std::is_signed_v<T>, sizeof(T));
    // Must come before the signed test, because is_number_integer() is also true for unsigned
    // values, and those above the int64 maximum would be misread there.
    if (value.is_number_unsigned()) {
        const std::uint64_t number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return fail("invalid value: " + describe(value) + ", expected " + expected +
                        document.where(value));
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        const std::int64_t number = value.get<std::int64_t>();
        // For an unsigned T the sign is tested before the cast; otherwise -1 would become
        // 18446744073709551615 and pass as a u64.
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
    // Floats end up here even when they are whole, so 1.0 is refused as a type error and not
    // converted.
    return fail(type_error(document, value, expected));
}

// The header only declares decode for integers, so each integer type in use needs an instantiation
// here; another one compiles elsewhere but fails to link.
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
    // Integers are accepted too, and above 2^53 they may be rounded: 9007199254740993 reads as
    // 9007199254740992.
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
