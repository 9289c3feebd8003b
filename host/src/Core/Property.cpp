/*
 * Keeps a tree of named nodes with optional values and writes it out as indented text or JSON. The
 * SetChild() overloads reuse a child that already has the name, while the Add() overloads append
 * without looking, so siblings can share a name. ToText() and ToJson() hand the root to recursive
 * helpers that visit the children in stored order.
 */
#include "Zolvane/Core/Property.h"

#include <charconv>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace Zolvane::Core {
namespace {

// Keys in insertion order, so "name" comes before "value" and "children".
using Json = nlohmann::ordered_json;

template <class Number>
void AppendNumber(std::string& out, Number number) {
    // The longest shortest-form double takes 24 characters and a 64-bit integer at most 20, so the
    // conversion cannot run out of room. No terminator is written, hence the append by end
    // pointer.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

void AppendValue(std::string& out, const Property::Value& value) {
    std::visit(
        [&out](const auto& held) {
            using Held = std::decay_t<decltype(held)>;
            // An empty value adds nothing. This test and those for bool and string come first
            // because the last branch takes only what std::to_chars can format.
            if constexpr (std::is_same_v<Held, std::monostate>) {
            } else if constexpr (std::is_same_v<Held, bool>) {
                out += held ? "true" : "false";
            } else if constexpr (std::is_same_v<Held, std::string>) {
                out += held;
            } else {
                AppendNumber(out, held);
            }
        },
        value);
}

void AppendText(std::string& out, const Property& node, std::size_t depth) {
    // Two spaces per level: the root starts at column 0, a grandchild at column 4.
    out.append(2 * depth, ' ');
    out += node.Name();
    if (node.HasValue()) {
        out += ": ";
        AppendValue(out, node.GetValue());
    }
    out += '\n';
    for (const Property& child : node.Children())
        AppendText(out, child, depth + 1);
}

Json ToJsonValue(const Property& node) {
    Json json;
    json["name"] = node.Name();
    if (node.HasValue()) {
        std::visit(
            [&json](const auto& held) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
                    // An infinite or NaN double is dumped as null in JSON, whereas the text form
                    // spells it out.
                    json["value"] = held;
                }
            },
            node.GetValue());
    }
    // A leaf gets no "children" key at all, rather than an empty array.
    if (!node.Children().empty()) {
        Json children = Json::array();
        for (const Property& child : node.Children())
            children.push_back(ToJsonValue(child));
        json["children"] = std::move(children);
    }
    return json;
}

}  // namespace

Property& Property::SetChild(const std::string& name) {
    // An existing child is returned with its value and its own children untouched.
    if (Property* child = FindChild(name))
        return *child;
    return m_children.emplace_back(name);
}

Property& Property::SetChild(const std::string& name, bool value) {
    return SetChildValue(name, value);
}
Property& Property::SetChild(const std::string& name, double value) {
    return SetChildValue(name, value);
}
Property& Property::SetChild(const std::string& name, std::int64_t value) {
    return SetChildValue(name, value);
}
Property& Property::SetChild(const std::string& name, std::uint64_t value) {
    return SetChildValue(name, value);
}
Property& Property::SetChild(const std::string& name, std::string value) {
    return SetChildValue(name, std::move(value));
}

Property& Property::SetChildValue(const std::string& name, Value value) {
    // Only the value is replaced; children already under that name stay.
    Property& child = SetChild(name);
    child.m_value = std::move(value);
    return child;
}

Property& Property::Add(const Property& child) {
    return m_children.emplace_back(child);
}

Property& Property::Add(Property&& child) {
    return m_children.emplace_back(std::move(child));
}

Property& Property::Add(const std::string& name, const Property& child) {
    Property& added = Add(child);
    // The rename touches the stored copy, so the caller's node keeps its own name.
    added.m_name = name;
    return added;
}

Property& Property::Add(const std::string& name, Property&& child) {
    Property& added = Add(std::move(child));
    added.m_name = name;
    return added;
}

const Property* Property::FindChild(const std::string& name) const noexcept {
    for (const Property& child : m_children) {
        // With duplicate names the first one added wins.
        if (child.m_name == name)
            return &child;
    }
    return nullptr;
}

Property* Property::FindChild(const std::string& name) noexcept {
    // std::as_const picks the const overload; without it this function would call itself forever.
    // Casting const away is valid because *this is not const here.
    return const_cast<Property*>(std::as_const(*this).FindChild(name));
}

std::string Property::ToText() const {
    std::string text;
    AppendText(text, *this, 0);
    return text;
}

std::string Property::ToJson(int indent) const {
    // A negative indent gives one line. A string that is not valid UTF-8 makes dump() throw.
    return ToJsonValue(*this).dump(indent);
}

}  // namespace Zolvane::Core
