/*
 * Turns start at login on and off through one desktop entry file, and reads that file back to tell
 * which it is. The object holds just two paths and caches no result, so a change made by the
 * desktop's own settings shows at the next query. Switching on checks that the executable sits in
 * an installation, copies the descriptive keys of the installed entry, adds an Exec line escaped
 * for the format and replaces the file in one step. Parsing is lenient, and a file that cannot be
 * read counts as no entry.
 */
#include "panels/LoginItem.hpp"

#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QString>

#include <filesystem>
#include <sstream>
#include <vector>

namespace nodlet {

namespace {

constexpr const char* entryGroup = "[Desktop Entry]";
constexpr const char* applicationName = "NodletApp";

struct Entry {
    std::vector<std::pair<std::string, std::string>> keys; ///< of the [Desktop Entry] group, in order

    // Gives the first match when a key is repeated. The pointer leads into `keys`, so it holds
    // only while the entry lives and is not added to.
    const std::string* find(const std::string& key) const {
        for (const auto& [k, v] : keys)
            if (k == key) return &v;
        return nullptr;
    }
};

// Reads the main group of a desktop entry; other groups (actions) are of no interest here. Keys keep
// their escapes, so values copied into another entry stay as they were written.
std::optional<Entry> readEntry(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // More than 1,048,576 bytes is handled like a file that cannot be opened: the item reads as
    // off, and an installed entry of that size lends no names.
    if (file.size() > (1 << 20)) return std::nullopt;
    std::istringstream lines(file.readAll().toStdString());
    Entry entry;
    bool inGroup = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // The whole line must match, and any other header ends the group, so an action's own
            // Name or Exec never mixes with the main ones.
            inGroup = line == entryGroup;
            continue;
        }
        if (!inGroup) continue;
        // Splits at the first '=' only: "Exec=env A=b x" gives the key "Exec" and the value "env
        // A=b x".
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto key = line.substr(0, eq);
        auto value = line.substr(eq + 1);
        // Spaces around the '=' do not count: "Name = Foo" becomes "Name" and "Foo".
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        entry.keys.emplace_back(std::move(key), std::move(value));
    }
    // A readable file without the main group gives an entry with no keys, not nullopt, so
    // isEnabled() still finds it switched on.
    return entry;
}

// Name, GenericName, Comment and Icon, with their translations ("Name[de]").
bool describesTheProgram(const std::string& key) {
    for (const char* base : {"Name", "GenericName", "Comment", "Icon"}) {
        const std::string b(base);
        // The size test asks for at least one character between the brackets: "Name[d]" has 7 and
        // passes, "Name[]" has 6 and fails. Comparing up to the "[" keeps out keys that merely
        // start alike.
        if (key == b ||
            (key.size() > b.size() + 2 && key.compare(0, b.size() + 1, b + "[") == 0 && key.back() == ']'))
            return true;
    }
    return false;
}

// Characters that make execValue() quote the whole path. '%' is absent because it is doubled with
// or without quotes.
bool isReserved(char c) {
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '"':
    case '\'':
    case '\\':
    case '>':
    case '<':
    case '~':
    case '|':
    case '&':
    case ';':
    case '$':
    case '*':
    case '?':
    case '#':
    case '(':
    case ')':
    case '`':
        return true;
    default:
        return false;
    }
}

} // namespace

LoginItem::LoginItem(std::string entryPath, std::string executable)
    : entryPath_(std::move(entryPath)), executable_(std::move(executable)) {}

LoginItem LoginItem::forThisProgram() {
    std::error_code ec;
    // If the link cannot be read, the executable stays empty. Then installationPrefix() finds no
    // absolute path and switching on fails, while querying and switching off still work, as they
    // need only the entry path.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return LoginItem(defaultEntryPath(), ec ? std::string() : exe.string());
}

std::string LoginItem::defaultEntryPath() {
    return Paths::configHome() + "/autostart/nodlet.desktop";
}

// Works on the path's text and one folder check: /usr/bin/nodlet gives the prefix /usr if
// /usr/share/nodlet is a folder. With the error code overload, a folder that cannot be examined
// means no prefix instead of an exception.
std::optional<std::string> LoginItem::installationPrefix(const std::string& executable) {
    const std::filesystem::path exe(executable);
    if (!exe.is_absolute()) return std::nullopt;
    const auto bin = exe.parent_path();
    if (bin.filename() != "bin") return std::nullopt;
    const auto prefix = bin.parent_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(prefix / "share" / "nodlet", ec)) return std::nullopt;
    return prefix.string();
}

std::string LoginItem::execValue(const std::string& program) {
    // An empty program becomes "" in quotes, so it still counts as one argument.
    bool quote = program.empty();
    for (char c : program)
        quote = quote || isReserved(c);
    // The argument rule first: inside double quotes ", `, $ and \ take a backslash.
    std::string argument;
    if (quote) argument += '"';
    for (char c : program) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
        argument += c;
        if (c == '%') argument += '%'; // a literal percent, not a field code
    }
    if (quote) argument += '"';
    // Then the string escapes of the file format, which readers undo before they split arguments.
    std::string value;
    // This pass must come second, as it also doubles the backslashes the first one added: $
    // becomes \$ and then \\$.
    for (char c : argument) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += c;
        }
    }
    return value;
}

bool LoginItem::isEnabled() const {
    const auto entry = readEntry(entryPath_);
    if (!entry) return false;
    // Only the exact values "true" here and "false" below switch the item off; a missing key
    // leaves it on.
    if (const auto* hidden = entry->find("Hidden"); hidden && *hidden == "true") return false;
    if (const auto* on = entry->find("X-GNOME-Autostart-enabled"); on && *on == "false") return false;
    return true;
}

void LoginItem::setEnabled(bool enabled) {
    const QString path = QString::fromStdString(entryPath_);
    if (!enabled) {
        QFile file(path);
        // exists() follows links, so a link whose target is gone looks missing. The second test
        // catches it, and remove() then deletes the link itself.
        if (!file.exists() && !QFileInfo(path).isSymLink()) return;
        if (!file.remove()) throw Failure(file.errorString().toStdString());
        return;
    }
    // Both checks come before anything is written, so a refusal leaves the disk untouched.
    const auto prefix = installationPrefix(executable_);
    if (!prefix) throw Failure("this copy is not installed");
    if (!Text::isValidUtf8(executable_)) throw Failure("the program’s path is not valid UTF-8");

    std::string text = std::string(entryGroup) + "\nType=Application\n";
    bool named = false;
    if (const auto installed = readEntry(*prefix + "/share/applications/nodlet.desktop")) {
        for (const auto& [key, value] : installed->keys) {
            // Leaving out the other keys, such as Type and Exec, keeps them from appearing twice
            // beside the lines written here.
            if (!describesTheProgram(key)) continue;
            text += key + "=" + value + "\n";
            // Only the plain key counts; with nothing but "Name[de]" the default name is still
            // added.
            named = named || key == "Name";
        }
    }
    if (!named) text += std::string("Name=") + applicationName + "\n";
    text += "Exec=" + execValue(executable_) + "\n";
    // The text is built anew rather than merged with the old entry, so an earlier Hidden=true
    // disappears as well.
    text += "X-GNOME-Autostart-enabled=true\n";

    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(entryPath_).parent_path(), ec);
    if (ec) throw Failure(ec.message());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw Failure(file.errorString().toStdString());
    const QByteArray bytes = QByteArray::fromStdString(text);
    if (file.write(bytes) != bytes.size()) {
        // The reason is taken before cancelWriting(), which could change the file's error state.
        const auto reason = file.errorString().toStdString();
        file.cancelWriting();
        throw Failure(reason);
    }
    // Until this succeeds the data sits in a temporary file, and the entry at the real path is
    // unchanged.
    if (!file.commit()) throw Failure(file.errorString().toStdString());
}

} // namespace nodlet
