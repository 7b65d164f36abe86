// The JSON writer and the end event's prepared tail: exact text for a
// table of strings and numbers, and every hostile name read back by a real
// JSON parser.
#include <gtest/gtest.h>

#include "cli/exit_status.h"
#include "cli/json.h"
#include "cli/json_events.h"
#include "port/port.h"
#include "tests/support/json_lines.h"

using namespace testing_support;

namespace {

// One row of the quoting table: the raw bytes, the exact quoted JSON text expected for them, and
// whether json_quoted should report them as valid UTF-8.
struct QuotedCase {
    std::string bytes;
    std::string json;
    bool valid;
};

TEST(JsonWriter, QuotesEscapesAndReplacesInvalidUtf8) {
    const QuotedCase cases[] = {
        {"", "\"\"", true},
        {"plain COM6 /dev/ttyUSB0", "\"plain COM6 /dev/ttyUSB0\"", true},
        {"a\"b\\c/d", "\"a\\\"b\\\\c/d\"", true},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", true},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\"", true},
        {"caf\xc3\xa9", "\"caf\\u00e9\"", true},
        {"\xe2\x82\xac", "\"\\u20ac\"", true},
        {"\xe2\x80\xa8", "\"\\u2028\"", true},
        {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\"", true},
        {"\xf4\x8f\xbf\xbf", "\"\\udbff\\udfff\"", true},
        {"latin1 \xe9t\xe9", "\"latin1 \\ufffdt\\ufffd\"", false},
        {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\"", false},
        {"overlong \xc0\xaf", "\"overlong \\ufffd\\ufffd\"", false},
        {"surrogate \xed\xa0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\"", false},
        {"past \xf4\x90\x80\x80", "\"past \\ufffd\\ufffd\\ufffd\\ufffd\"", false},
        {"\xff\xfe", "\"\\ufffd\\ufffd\"", false},
    };
    for (const QuotedCase& c : cases) {
        // The flag starts as the opposite of the expected answer, so a json_quoted that left it
        // untouched would fail the second check.
        bool valid = !c.valid;
        EXPECT_EQ(json_quoted(c.bytes, valid), c.json) << c.bytes;
        EXPECT_EQ(valid, c.valid) << c.bytes;
    }
}

// A string value that is not valid UTF-8 gets a second field right after it, its key plus "_hex",
// holding every byte in lower-case hex; the fields after it keep their order.
TEST(JsonWriter, InvalidNameKeepsItsBytesInHex) {
    JsonLine line;
    json_begin(line);
    json_string(line, "file", "a\xff");
    json_string(line, "port", "COM6");
    EXPECT_EQ(json_end(line), "{\"file\":\"a\\ufffd\",\"file_hex\":\"61ff\",\"port\":\"COM6\"}\n");
}

// json_number rounds to the decimals given, so 59.96 with one decimal is written 60.0. A NaN, made
// here by dividing zero by zero, has no JSON form and is written null, the same as json_null.
TEST(JsonWriter, NumbersBoolsAndNull) {
    JsonLine line;
    json_begin(line);
    json_integer(line, "n", -12345678901234LL);
    json_number(line, "rate", 59.96, 1);
    json_number(line, "nan", 0.0 / 0.0, 1);
    json_bool(line, "yes", true);
    json_null(line, "none");
    EXPECT_EQ(json_end(line), "{\"n\":-12345678901234,\"rate\":60.0,\"nan\":null,\"yes\":true,\"none\":null}\n");
}

// Whatever the name, a real parser reads the line back, and the name's
// bytes come back from the string or from its "_hex" field.
TEST(JsonWriter, HostileNamesParseWithARealParser) {
    std::vector<std::string> names = {"quote\"", "back\\slash", "\t\n\r\b\f", std::string("nul\x00 in", 7),
                                      "\x7f\x1b[31m", "\xf0\x9f\x98\x80", "\xef\xbb\xbf bom", "\xe9", "\xc3",
                                      "\xed\xbf\xbf", "\xc1\x81", "\xf8\x88\x80\x80\x80", "\\u0041", "}\n{"};
    // Adds all 256 single bytes, each followed by 'x', so every control byte and every lone byte
    // above 0x7f is quoted at least once.
    for (int byte = 0; byte < 256; ++byte) names.push_back(std::string(1, static_cast<char>(byte)) + "x");
    std::string text;
    for (const std::string& name : names) {
        JsonLine line;
        json_begin(line);
        json_string(line, "name", name);
        text += json_end(line);
    }
    // All the lines are parsed as one JSON Lines text, so a name that escaped its string or its
    // line, like the "}\n{" one, would show up as a problem or as an extra object.
    const JsonLines parsed = parse_json_lines(text);
    EXPECT_EQ(parsed.problems, std::vector<std::string>{});
    ASSERT_EQ(parsed.objects.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const JsonObject& object = parsed.objects[i];
        // Only a name that failed the UTF-8 check gets a "_hex" field. Its hex must give back the
        // exact bytes, and the string must hold the replacement character the writer put in.
        if (object.count("name_hex")) {
            EXPECT_EQ(object.at("name_hex"), hex_bytes(names[i]));
            EXPECT_NE(object.at("name").find("\xef\xbf\xbd"), std::string::npos);
        } else {
            // A valid name, NUL, DEL and escape bytes included, must come back byte for byte.
            EXPECT_EQ(object.at("name"), names[i]);
        }
    }
}

// One end-event tail: the exit status, the bytes sent, the elapsed milliseconds and the line
// ending go in; the exact text expected, prefix included, comes out.
struct TailCase {
    long long status;
    long long bytes;
    long long elapsed_ms;
    const char* line_end;
    std::string text;
};

// The handler's formatter: integers of our own, milliseconds as seconds
// with three decimals.
TEST(JsonEndEvent, TailIsFormattedWithoutTheCLibrary) {
    // Milliseconds are split into whole seconds and three digits: 1234 gives 1.234, 5 gives 0.005
    // and 60050 gives 60.050. A negative time such as -40 is written 0.000, the status may be
    // negative, and the byte count may be the largest long long.
    const TailCase cases[] = {
        {0, 0, 0, "\n", "{H,\"status\":0,\"bytes_sent\":0,\"seconds\":0.000}\n"},
        {130, 1024, 1234, "\n", "{H,\"status\":130,\"bytes_sent\":1024,\"seconds\":1.234}\n"},
        {-1073741510, 7, 5, "\r\n", "{H,\"status\":-1073741510,\"bytes_sent\":7,\"seconds\":0.005}\r\n"},
        {5, 9223372036854775807LL, 60050, "\n",
         "{H,\"status\":5,\"bytes_sent\":9223372036854775807,\"seconds\":60.050}\n"},
        {1, 2, -40, "\n", "{H,\"status\":1,\"bytes_sent\":2,\"seconds\":0.000}\n"},
    };
    for (const TailCase& c : cases) {
        char out[200];
        // The prefix and its length are passed separately; the return is the count of characters
        // written, and the string is built from that count.
        const std::size_t length = format_end_tail(out, sizeof out, "{H", 2, c.status, c.bytes, c.elapsed_ms, c.line_end);
        EXPECT_EQ(std::string(out, length), c.text);
    }
    // Twenty characters cannot hold even the shortest tail, so a length of zero is expected rather
    // than the first twenty characters.
    char small[20];
    EXPECT_EQ(format_end_tail(small, sizeof small, "{H", 2, 0, 0, 0, "\n"), 0u) << "a cut line is no JSON";
}

TEST(JsonEndEvent, InterruptedEventIsPreparedWithItsMessage) {
    char out[9216];
    // The program name, the message, a start time of 1000 ms and the line ending are stored ahead
    // of time; the event later fills in only the status, the bytes sent and the end time.
    prepare_interrupted_end("pelkron", "pelkron: COM6: interrupted\n", 1000, "\n");
    // json_bytes_sent is read when the event is written, not when it is prepared, which is why
    // setting it after the preparation still puts 42 in the event.
    json_bytes_sent = 42;
    // 3500 ms less the prepared 1000 gives the expected 2.500 seconds; the message's newline comes
    // out escaped inside its string.
    const std::size_t length = interrupted_end_event(out, sizeof out, 130, 3500);
    EXPECT_EQ(std::string(out, length),
              "{\"schema\":1,\"event\":\"end\",\"program\":\"pelkron\",\"outcome\":\"interrupted\","
              "\"message\":\"pelkron: COM6: interrupted\\n\",\"sha256\":null,\"status\":130,\"bytes_sent\":42,"
              "\"seconds\":2.500}\n");
    // A message that does not fit is left out, never cut.
    prepare_interrupted_end("pelkron", std::string(20000, 'x'), 1000, "\n");
    // With 1000 ms on both sides the time is zero. The 20000-character message cannot fit the
    // 9216-byte buffer, so the event carries an empty message rather than part of it.
    const std::string shorter(out, interrupted_end_event(out, sizeof out, 130, 1000));
    EXPECT_NE(shorter.find("\"message\":\"\""), std::string::npos) << shorter;
    // Put back to zero so later tests in the same run do not see the 42.
    json_bytes_sent = 0;
}

// Walks exit_statuses in order: each row's word must be what exit_status_word returns for its
// status and must differ from every earlier word. The table must hold exactly these six words in
// this order, and a status outside it, 99 here, maps to "failed".
TEST(JsonEndEvent, EveryStatusHasItsOwnWord) {
    std::vector<std::string> words;
    for (const ExitStatusMeaning& row : exit_statuses) {
        EXPECT_EQ(exit_status_word(row.status), std::string(row.word));
        for (const std::string& word : words) EXPECT_NE(word, row.word);
        words.push_back(row.word);
    }
    EXPECT_EQ(words, (std::vector<std::string>{"sent", "open_error", "usage", "input_error", "port_failed", "timed_out"}));
    EXPECT_STREQ(exit_status_word(99), "failed");
}

}  // namespace

namespace {

// --list --json: one document, every port with its identity; names of any
// bytes still parse.
TEST(JsonPortList, OneDocumentWithEveryPort) {
    // A port with no USB facts is written with usb false, identity, by_id and location as null,
    // and no vendor, product, serial or maker keys.
    SerialPortInfo plain;
    plain.name = "/dev/ttyS0";
    plain.description = "serial8250";
    SerialPortInfo adapter;
    adapter.name = "/dev/ttyUSB0";
    adapter.description = "ftdi_sio";
    adapter.usb = true;
    // The identity is written both joined, as usb:VID:PID:SERIAL, and part by part. stable_name
    // goes out as "by_id", and the location gets the "usb-port:" prefix, the form -p takes.
    adapter.identity = {"0403", "6001", "A12345"};
    adapter.maker = "FTDI FT232R USB UART";
    adapter.stable_name = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0";
    adapter.location = "1-1.4";
    SerialPortInfo hostile;
    // A quote, a backslash and a byte that is not valid UTF-8, so the writer must escape the first
    // two and add name_hex for the third.
    hostile.name = "/dev/tty\"odd\\\xff";
    hostile.description = "ch341-uart";
    hostile.usb = true;
    hostile.identity = {"1a86", "7523", ""};
    EXPECT_EQ(json_port_list({plain, adapter}),
              "{\"schema\":1,\"ports\":[{\"name\":\"/dev/ttyS0\",\"description\":\"serial8250\",\"usb\":false,"
              "\"identity\":null,\"by_id\":null,\"location\":null},{\"name\":\"/dev/ttyUSB0\",\"description\":\"ftdi_sio\","
              "\"usb\":true,\"identity\":\"usb:0403:6001:A12345\",\"vendor\":\"0403\",\"product\":\"6001\","
              "\"serial\":\"A12345\",\"maker\":\"FTDI FT232R USB UART\","
              "\"by_id\":\"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0\","
              "\"location\":\"usb-port:1-1.4\"}]}\n");
    // With no ports the document still carries its schema and an empty array, and no adapters key.
    EXPECT_EQ(json_port_list({}), "{\"schema\":1,\"ports\":[]}\n");
    const JsonLines parsed = parse_json_lines(json_port_list({plain, adapter, hostile}));
    EXPECT_EQ(parsed.problems, std::vector<std::string>{});
    ASSERT_EQ(parsed.objects.size(), 1u);
    // The parser hands the nested ports array back as text in its own spacing, hence the space
    // after the colon; the hex covers every byte of the hostile name.
    EXPECT_NE(parsed.objects[0].at("ports").find("\"name_hex\": \"2f6465762f747479226f64645cff\""), std::string::npos)
        << parsed.objects[0].at("ports");
}

// --list --json with adapters plugged in without a working port: after
// the ports, each with its facts and the words --list shows.
TEST(JsonPortList, AdaptersWithoutPortFollowThePorts) {
    // A device-problem adapter carries a numeric code and a port name; a no-driver one carries a
    // kernel module instead. Whatever a kind leaves unset is written null, and an empty serial
    // drops out of the identity.
    AdapterWithoutPort windows;
    windows.identity = {"067b", "2303", ""};
    windows.problem = adapter_device_problem;
    windows.problem_code = 10;
    windows.maker = "Prolific";
    windows.port_name = "COM5";
    AdapterWithoutPort linux_chip;
    linux_chip.identity = {"1a86", "7523", "X1"};
    linux_chip.problem = adapter_no_driver_bound;
    linux_chip.kernel_module = "ch341";
    // The adapters array comes after "ports", and each object's "reason" uses the same words as
    // its --list line.
    EXPECT_EQ(json_port_list({}, {windows, linux_chip}),
              "{\"schema\":1,\"ports\":[],\"adapters_without_port\":["
              "{\"identity\":\"usb:067b:2303\",\"vendor\":\"067b\",\"product\":\"2303\",\"serial\":null,"
              "\"maker\":\"Prolific\",\"port\":\"COM5\",\"problem\":\"device_problem\",\"problem_code\":10,"
              "\"kernel_module\":null,\"reason\":\"the driver could not start the device (Device Manager: code 10)\"},"
              "{\"identity\":\"usb:1a86:7523:X1\",\"vendor\":\"1a86\",\"product\":\"7523\",\"serial\":\"X1\","
              "\"maker\":null,\"port\":null,\"problem\":\"no_driver_bound\",\"problem_code\":null,"
              "\"kernel_module\":\"ch341\",\"reason\":\"no driver bound to this USB serial adapter (is its kernel "
              "module loaded? sudo modprobe ch341)\"}]}\n");
    const JsonLines parsed = parse_json_lines(json_port_list({}, {windows, linux_chip}));
    EXPECT_EQ(parsed.problems, std::vector<std::string>{});
}

}  // namespace
