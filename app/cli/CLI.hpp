#pragma once
// The headless commands. Each takes the whole argument vector (the program's path first) and returns the
// process's exit code: 0 on success; on failure it writes "error: ", the message and a line feed to
// standard error and returns 1. Nothing here needs a display.
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace nodlet::CLI {

using Arguments = std::vector<std::string>;

/// `--snapshot out.png [--model path|blank] [--neck f] [--bg [dark|light|…]] [--pose p,y,r] [--yaw deg]
/// [--glow g]`: renders one figure off-screen to a PNG.
int snapshot(const Arguments& args);
/// `--stylize a.jpg[,b.jpg,c.jpg] --out nodlet.png`: the image service paints the figure from the photos,
/// the background is cut away, the cut-out is written to the out file.
int stylize(const Arguments& args);

/// `--cutout in.png --out cutout.png`: the figure cut out of the background of one image, with a
/// transparent margin of 6 % of its longer side, written as a PNG; prints "wrote " + out.
int cutout(const Arguments& args);

/// `--generate a.jpg[,b.jpg,c.jpg]`: the local generation pipeline on the photos; prints each stage as
/// "… " + its caption, then the path of the model file or folder.
int generate(const Arguments& args);

/// `--fetch-order <orderId> <token>`: resumes the paid order on the configured order server, starts its
/// generation when the server has not, waits for the result and prints the new model folder's path.
int fetchOrder(const Arguments& args);

// The frame shared by the commands.

/// True when an element equals the flag exactly.
bool has(const Arguments& args, std::string_view flag);
/// The element after the first occurrence of the flag; none when the flag is absent, last, or followed by
/// an element that begins with "--".
std::optional<std::string> value(const Arguments& args, std::string_view flag);
/// Writes "error: " + message + "\n" to standard error and returns the failure code 1.
int fail(const std::string& message);
/// Writes the line and a line feed to standard output at once (also when it is a pipe).
void printLine(const std::string& line);
/// A comma-separated photo list as paths: empty pieces dropped, nothing trimmed, relative paths taken
/// against the working folder.
std::vector<std::string> urls(const std::string& text);
/// Runs the body on a worker thread while the calling thread waits for it; 0 when it returns, 1 after
/// writing "error: " + the message of what it threw to standard error.
int runAsync(const std::function<void(std::stop_token)>& body);

/// A single-precision number read from the whole text in the C locale, whatever the process locale:
/// an optional sign, decimal or hexadecimal digits, an optional exponent. No surrounding spaces. Texts
/// that name no finite number ("nan", "inf", "infinity" in any spelling, or a value too large for a float)
/// are not numbers.
std::optional<float> number(std::string_view text);
/// The shortest decimal text that reads back as the same single-precision value, with ".0" on integral
/// values ("1.0", "0.56", "-0.0"); exponent form below 1e-4 and from 2^24 on ("1e-05"); "nan", "inf".
std::string describe(float value);

} // namespace nodlet::CLI
