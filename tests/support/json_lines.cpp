#include "tests/support/json_lines.h"

#include <fstream>
#include <sstream>

#include "tests/support/process.h"
#include "tests/support/upload.h"

namespace testing_support {

namespace {

const char* const reader = R"(
import hashlib, json, sys
data = open(sys.argv[1], 'rb').read()
if sys.argv[2] == 'sha256':
    print(hashlib.sha256(data).hexdigest())
    sys.exit(0)
lines = data.split(b'\n')
if lines[-1] != b'':
    print('PROBLEM\ttext after the last line end: ' + repr(lines[-1]))
for raw in lines[:-1]:
    line = raw[:-1] if raw.endswith(b'\r') else raw
    try:
        text = line.decode('ascii')
        value = json.loads(text)
    except Exception as error:
        print('PROBLEM\t' + repr(error) + ': ' + repr(line))
        continue
    if not isinstance(value, dict):
        print('PROBLEM\tnot an object: ' + text)
        continue
    print('\t'.join(key.encode('utf-8', 'surrogatepass').hex() + '=' +
                    ('s' + item.encode('utf-8', 'surrogatepass').hex() if isinstance(item, str) else 'j' + json.dumps(item))
                    for key, item in value.items()))
)";

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::string run_reader(const std::string& text, const char* mode) {
    ScratchDir scratch;
    const std::string path = scratch.write("lines", std::vector<std::uint8_t>(text.begin(), text.end()));
    ProcessOptions options;
    options.time_limit = std::chrono::seconds(20);
    const ProcessResult result = run_process({"/usr/bin/python3", "-c", reader, path, mode}, options);
    if (result.exit_code != 0) return "PROBLEM\tpython3 failed: " + result.err + "\n";
    return result.out;
}

}  // namespace

JsonLines parse_json_lines(const std::string& text) {
    JsonLines parsed;
    std::istringstream out(run_reader(text, "lines"));
    std::string line;
    while (std::getline(out, line)) {
        if (line.rfind("PROBLEM\t", 0) == 0) {
            parsed.problems.push_back(line.substr(8));
            continue;
        }
        JsonObject object;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t')) {
            const std::size_t equals = field.find('=');
            if (equals == std::string::npos || equals + 1 >= field.size()) continue;
            const std::string value = field.substr(equals + 2);
            object[from_hex(field.substr(0, equals))] = field[equals + 1] == 's' ? from_hex(value) : value;
        }
        parsed.objects.push_back(object);
    }
    return parsed;
}

std::string sha256_of(const std::vector<unsigned char>& bytes) {
    std::string out = run_reader(std::string(bytes.begin(), bytes.end()), "sha256");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace testing_support
