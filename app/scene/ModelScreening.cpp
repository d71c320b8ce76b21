/*
 * Scans a model's text without building a scene from it and throws ReadError when a limit is
 * passed. The JSON check is a plain depth test, and the OBJ check counts line by line. The Collada
 * check pulls tags one at a time from a forward-only reader, gathering counts, nodes and
 * controller links; after the last tag it compares the counts, follows the controller chains and
 * walks the node graph. Names and ids stay views into the caller's text, which must therefore stay
 * alive and unchanged during the call. Nothing is kept between calls.
 */
#include "scene/ModelScreening.hpp"

#include "platform/Json.hpp"
#include "scene/ModelLoader.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <vector>

namespace nodlet::ModelScreening {

using ModelLoader::ReadError;

namespace {

// A comma goes before digit i when the digits from i to the end are a multiple of three: 1234567
// has seven, so commas fall at i = 1 and i = 4, giving 1,234,567. The i > 0 test keeps 123456 from
// starting with one.
std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

[[noreturn]] void tooDeep() {
    throw ReadError("The model file is damaged: it is nested more than " + std::to_string(maxNesting) +
                    " levels deep.");
}

// Stops at UINT64_MAX instead of wrapping, since a wrapped sum could come out small and pass the
// limit it is later compared with.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A value too large for 64 bits becomes UINT64_MAX, so it still exceeds its limit. Text that
// doesn't start with a digit, such as the empty view of a missing attribute, counts as 0.
std::uint64_t number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) return UINT64_MAX;
    return error == std::errc() ? value : 0;
}

// ---- a forward-only XML tag reader: enough to see elements and their attributes ---------------------

struct Tag {
    // The views point into the text given to XmlTags. A namespace prefix is still part of the name
    // here; local() removes it.
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> attributes;
    bool closing = false;
    bool selfClosing = false;

    // The first of several equal keys wins. A missing attribute and one with an empty value look
    // the same to the caller.
    std::string_view attribute(std::string_view key) const {
        for (const auto& [k, v] : attributes)
            if (k == key) return v;
        return {};
    }
};

class XmlTags {
  public:
    explicit XmlTags(std::string_view text) : text_(text) {}

    // The next element tag; false at the end of the text.
    bool next(Tag& tag) {
        // Comments, CDATA sections and processing instructions are skipped as a whole, so a '<'
        // inside them isn't taken for a tag. The plain "!" test has to come after the two longer
        // ones, which begin with the same character.
        for (;;) {
            const std::size_t open = text_.find('<', pos_);
            if (open == std::string_view::npos) return false;
            pos_ = open + 1;
            if (starts("!--")) {
                skipPast("-->");
            } else if (starts("![CDATA[")) {
                skipPast("]]>");
            } else if (starts("?")) {
                skipPast("?>");
            } else if (starts("!")) {
                skipPast(">");
            } else {
                return read(tag);
            }
        }
    }

  private:
    std::string_view text_;
    // Never exceeds text_.size(): substr throws for a start beyond the end, and starts() and
    // word() call it without a check.
    std::size_t pos_ = 0;

    bool starts(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }
    void skipPast(std::string_view s) {
        // A construct that is never closed moves the position to the end of the text, so next()
        // then returns false.
        const std::size_t at = text_.find(s, pos_);
        pos_ = at == std::string_view::npos ? text_.size() : at + s.size();
    }
    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool nameChar(char c) { return !space(c) && c != '/' && c != '>' && c != '='; }

    // Expects pos_ just past the '<'. Text that ends inside a tag still yields that tag. Each pass
    // of the loop either returns or moves forward, so it ends on malformed input too.
    bool read(Tag& tag) {
        tag = Tag{};
        if (pos_ < text_.size() && text_[pos_] == '/') {
            tag.closing = true;
            ++pos_;
        }
        tag.name = word();
        for (;;) {
            while (pos_ < text_.size() && space(text_[pos_]))
                ++pos_;
            if (pos_ >= text_.size()) return true;
            const char c = text_[pos_];
            if (c == '>') {
                ++pos_;
                return true;
            }
            if (c == '/') {
                tag.selfClosing = true;
                ++pos_;
                continue;
            }
            const std::string_view key = word();
            // Spaces, '/' and '>' are handled above, so only a '=' gives an empty key. word()
            // doesn't move past it, and without this step the loop would stay there for ever.
            if (key.empty()) { // a stray character; step over it
                ++pos_;
                continue;
            }
            while (pos_ < text_.size() && space(text_[pos_]))
                ++pos_;
            std::string_view value;
            if (pos_ < text_.size() && text_[pos_] == '=') {
                ++pos_;
                while (pos_ < text_.size() && space(text_[pos_]))
                    ++pos_;
                if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
                    // The value runs to the matching quote, so a '>' or '/' inside it doesn't end
                    // the tag. Without a closing quote, find returns npos and both std::min calls
                    // hold the position at the end of the text.
                    const char quote = text_[pos_++];
                    const std::size_t end = std::min(text_.find(quote, pos_), text_.size());
                    value = text_.substr(pos_, end - pos_);
                    pos_ = std::min(end + 1, text_.size());
                } else {
                    value = word();
                }
            }
            tag.attributes.emplace_back(key, value);
        }
    }

    std::string_view word() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && nameChar(text_[pos_]))
            ++pos_;
        return text_.substr(start, pos_ - start);
    }
};

// The local name: Collada files may carry a namespace prefix.
std::string_view local(std::string_view name) {
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Turns a reference such as "#leg" into "leg", the form in which ids are stored, so the two can be
// compared directly.
std::string_view fragment(std::string_view url) {
    return !url.empty() && url.front() == '#' ? url.substr(1) : url;
}

} // namespace

void tooMany(const char* what, std::uint64_t count, std::uint64_t limit) {
    throw ReadError("The model is too large to open: it has " + grouped(count) + " " + what + " (at most " +
                    grouped(limit) + ").");
}

void json(std::string_view text) {
    if (!Json::withinDepth(text, std::size_t(maxNesting))) tooDeep();
}

void collada(std::string_view text) {
    // Children are indices because the vector of nodes moves its elements as it grows. Instances
    // stay ids until the whole text is read, as one may name a node that comes later.
    struct ColladaNode {
        std::vector<std::size_t> children; // nested nodes
        std::vector<std::string_view> instances;
    };
    std::vector<ColladaNode> nodes;
    std::map<std::string_view, std::size_t> nodeIds;
    std::map<std::string_view, std::string_view> controllerSources;
    std::vector<std::size_t> openNodes; // the node elements now open, innermost last
    // Holds one entry per open element, and openNodes one per true entry in it, so a closing tag
    // can drop the right node without comparing names.
    std::vector<bool> openIsNode;       // per open element
    std::string_view controller;
    std::uint64_t primitives = 0, values = 0, parts = 0;

    XmlTags tags(text);
    Tag tag;
    while (tags.next(tag)) {
        const std::string_view name = local(tag.name);
        if (tag.closing) {
            // A closing tag with nothing open is ignored; back() on an empty vector would be
            // undefined.
            if (openIsNode.empty()) continue;
            if (openIsNode.back()) openNodes.pop_back();
            openIsNode.pop_back();
            if (name == "controller") controller = {};
            continue;
        }
        bool isNode = false;
        if (name == "node") {
            const std::size_t index = nodes.size();
            nodes.emplace_back();
            // The parent is looked up before this node is pushed, or the node would become its own
            // child.
            if (!openNodes.empty()) nodes[openNodes.back()].children.push_back(index);
            const std::string_view id = tag.attribute("id");
            // emplace keeps the first node when an id occurs twice.
            if (!id.empty()) nodeIds.emplace(id, index);
            if (!tag.selfClosing) openNodes.push_back(index);
            isNode = true;
        } else if (name == "instance_node") {
            if (!openNodes.empty())
                nodes[openNodes.back()].instances.push_back(fragment(tag.attribute("url")));
        } else if (name == "controller") {
            controller = tag.attribute("id");
        } else if ((name == "skin" || name == "morph") && !controller.empty()) {
            controllerSources[controller] = fragment(tag.attribute("source"));
        } else if (name == "triangles" || name == "polylist" || name == "polygons" || name == "tristrips" ||
                   name == "trifans" || name == "lines" || name == "linestrips") {
            // Takes the count the element states, not the data found below it, because the stated
            // number is what is to be limited.
            primitives = saturatingAdd(primitives, number(tag.attribute("count")));
        } else if (name == "geometry" || name == "material" || name == "effect" || name == "image" ||
                   name == "instance_geometry" || name == "instance_controller") {
            ++parts;
        } else if (name == "float_array" || name == "int_array" || name == "Name_array" ||
                   name == "IDREF_array" || name == "bool_array") {
            values = saturatingAdd(values, number(tag.attribute("count")));
        }
        // A self-closing element has no closing tag to remove its entry, so it is never pushed. A
        // thousand open elements pass; the next one throws.
        if (!tag.selfClosing) {
            openIsNode.push_back(isNode);
            if (openIsNode.size() > std::size_t(maxNesting)) tooDeep();
        }
    }
    if (primitives > maxTriangles) tooMany("triangles", primitives, maxTriangles);
    if (parts > maxParts * 4) tooMany("geometries, materials and images", parts, maxParts * 4);
    // Positions, normals and texture coordinates of every vertex, with room to spare.
    if (values > maxVertices * 16) tooMany("values in its arrays", values, maxVertices * 16);

    // A controller is applied to its source, which may be another controller: the chain must end.
    for (const auto& [id, source] : controllerSources) {
        // Starting with the id itself catches a controller that is its own source at once. For a
        // built on b and b on a, the first pass adds b and the second finds a again. A source that
        // is no controller id ends the chain.
        std::vector<std::string_view> seen = {id};
        for (auto at = controllerSources.find(source); at != controllerSources.end();
             at = controllerSources.find(at->second)) {
            if (std::find(seen.begin(), seen.end(), at->first) != seen.end())
                throw ReadError("The model file is damaged: controller " + std::string(id) +
                                " is built on itself.");
            seen.push_back(at->first);
        }
    }

    // The node graph: nested nodes and instanced ones. Depth-first without recursion; a node met again
    // while it is still open is a cycle, and the expanded tree is counted node by node.
    const std::size_t n = nodes.size();
    // An instance whose id is unknown adds no edge. Two instances of the same node add two, so its
    // subtree is counted twice.
    std::vector<std::vector<std::size_t>> edges(n);
    for (std::size_t i = 0; i < n; ++i) {
        edges[i] = nodes[i].children;
        for (std::string_view url : nodes[i].instances)
            if (auto it = nodeIds.find(url); it != nodeIds.end()) edges[i].push_back(it->second);
    }
    // Open means the node is on the stack; done means its expanded and depth values are final.
    enum : std::uint8_t { unseen, open, done };
    std::vector<std::uint8_t> state(n, unseen);
    std::vector<std::uint64_t> expanded(n, 1), depth(n, 1);
    struct Frame {
        std::size_t node, edge;
    };
    std::vector<Frame> stack;
    // The graph may have several roots, or a cycle no root leads to, so each node still unseen
    // starts a walk of its own.
    for (std::size_t start = 0; start < n; ++start) {
        if (state[start] != unseen) continue;
        stack.push_back({start, 0});
        state[start] = open;
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.edge < edges[f.node].size()) {
                const std::size_t next = edges[f.node][f.edge++];
                if (state[next] == open)
                    throw ReadError("The model file is damaged: its nodes instance each other in a cycle.");
                if (state[next] == unseen) {
                    state[next] = open;
                    // push_back may move the frames and leave f dangling, so f isn't touched again
                    // before the next pass fetches it anew.
                    stack.push_back({next, 0});
                }
                continue;
            }
            // All children are done by now, so their totals can be added. Few nodes can expand to
            // many: in a chain of 17 where each instances the next twice, the first stands for
            // 131,071 nodes, over the limit of 100,000.
            const std::size_t node = f.node;
            for (std::size_t child : edges[node]) {
                expanded[node] = saturatingAdd(expanded[node], expanded[child]);
                depth[node] = std::max(depth[node], depth[child] + 1);
            }
            if (expanded[node] > maxExpandedNodes)
                tooMany("nodes once its instances are placed", expanded[node], maxExpandedNodes);
            // Catches depth that arises through instancing, which the count of open elements can't
            // show.
            if (depth[node] > std::uint64_t(maxNesting)) tooDeep();
            state[node] = done;
            stack.pop_back();
        }
    }
}

void obj(std::string_view text) {
    std::uint64_t triangles = 0, vertices = 0, parts = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) continue;
        line.remove_prefix(start);
        // Requires a blank after the keyword, so "vn" and "vt" lines don't count as "v". The size
        // test also keeps line[k.size()] in range.
        const auto keyword = [&](std::string_view k) {
            return line.size() > k.size() && line.substr(0, k.size()) == k &&
                   (line[k.size()] == ' ' || line[k.size()] == '\t');
        };
        if (keyword("v")) {
            ++vertices;
        } else if (keyword("f") || keyword("l") || keyword("p")) {
            // Counts the words after the keyword; '\r' is a blank, so a CRLF line end adds none.
            std::uint64_t refs = 0;
            bool inWord = false;
            for (std::size_t i = 1; i < line.size(); ++i) {
                const bool blank = line[i] == ' ' || line[i] == '\t' || line[i] == '\r';
                if (!blank && !inWord) ++refs;
                inWord = !blank;
            }
            // A face of n corners makes n - 2 triangles: "f 1 2 3 4" adds 2. Faces with two
            // corners or fewer add 0, as the unsigned subtraction could wrap. Lines and points add
            // one per reference.
            triangles += line[0] == 'f' ? (refs > 2 ? refs - 2 : 0) : refs;
        } else if (keyword("usemtl") || keyword("o")) {
            ++parts;
        }
    }
    if (triangles > maxTriangles) tooMany("triangles", triangles, maxTriangles);
    if (vertices > maxVertices) tooMany("vertices", vertices, maxVertices);
    if (parts > maxParts) tooMany("material changes and objects", parts, maxParts);
}

} // namespace nodlet::ModelScreening
