// Message text rendering over message types built at run time.
#include "framework/proto_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::DynamicMessageFactory;
using google::protobuf::FileDescriptorProto;
using google::protobuf::Message;
using google::protobuf::TextFormat;

// Schema source in protobuf text form, turned into a real file descriptor by Add, so no generated
// classes are needed. With no syntax entry it counts as proto2, where an optional scalar remembers
// whether it was set.
constexpr const char* kAddressFile = R"pb(
    name: "addr.proto"
    package: "tarvex.zem"
    message_type {
      name: "IpAddressMsg"
      field { name: "ipv4" number: 1 label: LABEL_OPTIONAL type: TYPE_UINT32 }
      field { name: "ipv6" number: 2 label: LABEL_OPTIONAL type: TYPE_BYTES }
    }
    message_type {
      name: "MacAddressMsg"
      field { name: "mac" number: 1 label: LABEL_OPTIONAL type: TYPE_UINT64 }
    }
)pb";

// The same two message names in another package, with other field names and a fixed32 address. The
// expected output still starts with "ipv4:" and "mac:", so the printed label is not simply the
// field's own name.
constexpr const char* kDbAddressFile = R"pb(
    name: "dbaddr.proto"
    package: "tarvex.zem.tarndb"
    message_type {
      name: "IpAddressMsg"
      field { name: "ip_v4" number: 1 label: LABEL_OPTIONAL type: TYPE_FIXED32 }
      field { name: "ip_v6" number: 2 label: LABEL_OPTIONAL type: TYPE_BYTES }
    }
    message_type {
      name: "MacAddressMsg"
      field { name: "value" number: 1 label: LABEL_OPTIONAL type: TYPE_UINT64 }
    }
)pb";

// Imports both address files, so those must be in the pool before this one is built. Inner
// contains itself, which allows nesting to any depth. The group relies on proto2: its field is
// called "grp", but text input has to write the type name, "Grp { ... }".
constexpr const char* kSampleFile = R"pb(
    name: "sample.proto"
    package: "ztest"
    dependency: "addr.proto"
    dependency: "dbaddr.proto"
    enum_type {
      name: "Color"
      value { name: "RED" number: 1 }
      value { name: "GREEN" number: 2 }
    }
    message_type {
      name: "Inner"
      field { name: "v" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
      field { name: "child" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".ztest.Inner" }
    }
    message_type {
      name: "Sample"
      field { name: "d" number: 1 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
      field { name: "f" number: 2 label: LABEL_OPTIONAL type: TYPE_FLOAT }
      field { name: "i32" number: 3 label: LABEL_OPTIONAL type: TYPE_INT32 }
      field { name: "s32" number: 4 label: LABEL_OPTIONAL type: TYPE_SINT32 }
      field { name: "sf32" number: 5 label: LABEL_OPTIONAL type: TYPE_SFIXED32 }
      field { name: "i64" number: 6 label: LABEL_OPTIONAL type: TYPE_INT64 }
      field { name: "s64" number: 7 label: LABEL_OPTIONAL type: TYPE_SINT64 }
      field { name: "sf64" number: 8 label: LABEL_OPTIONAL type: TYPE_SFIXED64 }
      field { name: "u32" number: 9 label: LABEL_OPTIONAL type: TYPE_UINT32 }
      field { name: "fx32" number: 10 label: LABEL_OPTIONAL type: TYPE_FIXED32 }
      field { name: "u64" number: 11 label: LABEL_OPTIONAL type: TYPE_UINT64 }
      field { name: "fx64" number: 12 label: LABEL_OPTIONAL type: TYPE_FIXED64 }
      field { name: "b" number: 13 label: LABEL_OPTIONAL type: TYPE_BOOL }
      field { name: "s" number: 14 label: LABEL_OPTIONAL type: TYPE_STRING }
      field { name: "by" number: 15 label: LABEL_OPTIONAL type: TYPE_BYTES }
      field { name: "color" number: 16 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".ztest.Color" }
      field { name: "inner" number: 17 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".ztest.Inner" }
      field { name: "items" number: 18 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".ztest.Inner" }
      field { name: "nums" number: 19 label: LABEL_REPEATED type: TYPE_INT32 }
      field {
        name: "ip"
        number: 20
        label: LABEL_OPTIONAL
        type: TYPE_MESSAGE
        type_name: ".tarvex.zem.IpAddressMsg"
      }
      field {
        name: "mac"
        number: 21
        label: LABEL_OPTIONAL
        type: TYPE_MESSAGE
        type_name: ".tarvex.zem.MacAddressMsg"
      }
      field { name: "tags" number: 22 label: LABEL_REPEATED type: TYPE_STRING }
      field { name: "grp" number: 23 label: LABEL_OPTIONAL type: TYPE_GROUP type_name: ".ztest.Sample.Grp" }
      field { name: "colors" number: 24 label: LABEL_REPEATED type: TYPE_ENUM type_name: ".ztest.Color" }
      field { name: "blobs" number: 25 label: LABEL_REPEATED type: TYPE_BYTES }
      field {
        name: "dbip"
        number: 26
        label: LABEL_OPTIONAL
        type: TYPE_MESSAGE
        type_name: ".tarvex.zem.tarndb.IpAddressMsg"
      }
      field {
        name: "dbmac"
        number: 27
        label: LABEL_OPTIONAL
        type: TYPE_MESSAGE
        type_name: ".tarvex.zem.tarndb.MacAddressMsg"
      }
      nested_type {
        name: "Grp"
        field { name: "g" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
      }
    }
)pb";

// An address message of the right name but another shape.
constexpr const char* kMisshapenAddressFile = R"pb(
    name: "odd.proto"
    package: "tarvex.zem"
    message_type {
      name: "IpAddressMsg"
      field { name: "ipv4" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
    }
    message_type {
      name: "MacAddressMsg"
      field { name: "mac" number: 1 label: LABEL_REPEATED type: TYPE_UINT64 }
    }
)pb";

// Holds two separate schema worlds. kAddressFile and kMisshapenAddressFile both define
// tarvex.zem.IpAddressMsg, and one pool refuses a second definition of the same full name, so the
// odd shapes get a pool and factory of their own.
class ProtoMsgToStringTest : public ::testing::Test {
  protected:
    // The array order matters: the sample file comes last because its dependencies are looked up
    // in the pool at build time.
    ProtoMsgToStringTest() {
        for (const char* file : {kAddressFile, kDbAddressFile, kSampleFile}) Add(pool_, file);
        Add(oddPool_, kMisshapenAddressFile);
    }

    // A void function because ASSERT_ macros return from the function they stand in and do not
    // compile in a constructor. A failure here ends only this call; the constructor carries on and
    // the missing type shows up again in Make.
    static void Add(DescriptorPool& pool, const char* text) {
        FileDescriptorProto proto;
        ASSERT_TRUE(TextFormat::ParseFromString(text, &proto));
        // BuildFile gives null for a schema it rejects, such as one with an unknown dependency or
        // a name already defined.
        ASSERT_NE(pool.BuildFile(proto), nullptr);
    }

    // A message of the type, filled from its text form.
    std::unique_ptr<Message> Make(const std::string& type, const std::string& text, bool odd = false) {
        // Pool and factory are switched together, so a descriptor is always paired with the
        // factory built over its own pool.
        DescriptorPool& pool = odd ? oddPool_ : pool_;
        DynamicMessageFactory& factory = odd ? oddFactory_ : factory_;
        const google::protobuf::Descriptor* d = pool.FindMessageTypeByName(type);
        EXPECT_NE(d, nullptr) << type;
        // ASSERT_ cannot be used in a function that returns a value, so a null result reports the
        // unknown type and each caller checks for it.
        if (d == nullptr) return nullptr;
        // The prototype stays owned by the factory; New gives a separate message that the caller
        // owns. That message still depends on the factory's type data, so it must be destroyed
        // before the fixture is.
        std::unique_ptr<Message> m(factory.GetPrototype(d)->New());
        // A text that does not parse is recorded as a failure, yet the message is still returned,
        // so the caller's comparison runs too.
        EXPECT_TRUE(TextFormat::ParseFromString(text, m.get())) << text;
        return m;
    }

    // Each pool is declared before its factory. Members are destroyed in reverse order, so a
    // factory is gone before the descriptors it refers to.
    DescriptorPool pool_;
    DynamicMessageFactory factory_{&pool_};
    DescriptorPool oddPool_;
    DynamicMessageFactory oddFactory_{&oddPool_};
};

// One row of a table test: the message type, its text input and the exact output. Rows are filled
// by position, so a row that sets depth must also give width.
struct RenderCase {
    const char* name;
    const char* type;
    std::string text;
    std::string expected;
    // Spaces per nesting level, while depth is the level the output starts at. Width 2 at depth 2
    // puts 2 * 2 = 4 spaces before the first line; width 4 puts a field two levels down at 8.
    int width = 2;
    int depth = 0;
};

TEST_F(ProtoMsgToStringTest, RendersEveryFieldKind) {
    // Doubles keep six significant digits, so 12345678901 becomes 1.23457e+10. Each byte prints as
    // two hex digits and a space: octal \001\253\377 gives "01 ab ff ", and the trailing space is
    // part of the expected text. Fields follow their numbers, not the input, so u32 (9) comes
    // before grp (23), whose line ends without a newline.
    const RenderCase cases[] = {
        {"empty message", "ztest.Sample", "", ""},
        {"nested empty message", "ztest.Sample", "inner {}", "inner {\n}\n"},
        {"nested two levels", "ztest.Sample", "inner { v: 5 child { v: -1 } }",
         "inner {\n  v: 5\n  child {\n    v: -1\n  }\n}\n"},
        {"wider indent", "ztest.Sample", "inner { child { v: 2 } }",
         "inner {\n    child {\n        v: 2\n    }\n}\n", 4},
        {"starting deeper", "ztest.Inner", "v: 3", "    v: 3\n", 2, 2},
        {"floating point", "ztest.Sample", "d: 3.14159265 f: 0.1", "d: 3.14159\nf: 0.1\n"},
        {"large double", "ztest.Sample", "d: 12345678901", "d: 1.23457e+10\n"},
        {"signed", "ztest.Sample", "i32: -5 s32: -6 sf32: -7 i64: -9000000000 s64: -8 sf64: -9",
         "i32: -5\ns32: -6\nsf32: -7\ni64: -9000000000\ns64: -8\nsf64: -9\n"},
        {"unsigned", "ztest.Sample", "u32: 4000000000 fx32: 7 u64: 18446744073709551615 fx64: 9",
         "u32: 4000000000\nfx32: 7\nu64: 18446744073709551615\nfx64: 9\n"},
        {"bools", "ztest.Sample", "b: true", "b: 1\n"},
        {"false is still set", "ztest.Sample", "b: false", "b: 0\n"},
        {"string as it is", "ztest.Sample", "s: \"a \\\"quoted\\\" line\"", "s: a \"quoted\" line\n"},
        {"bytes in hex", "ztest.Sample", "by: \"\\001\\253\\377\"", "by: 01 ab ff \n"},
        {"empty bytes", "ztest.Sample", "by: \"\"", "by: \n"},
        {"enum by name", "ztest.Sample", "color: GREEN", "color: GREEN\n"},
        {"field number order", "ztest.Sample", "s: \"x\" i32: 1 d: 2", "d: 2\ni32: 1\ns: x\n"},
        {"repeated scalars", "ztest.Sample", "nums: 1 nums: 2 nums: 3", "nums: 1\nnums: 2\nnums: 3\n"},
        {"repeated messages", "ztest.Sample", "items { v: 1 } items {} items { v: 3 }",
         "items {\n  v: 1\n}\nitems {\n}\nitems {\n  v: 3\n}\n"},
        {"repeated strings, enums and bytes", "ztest.Sample",
         "tags: \"a\" tags: \"\" colors: RED colors: GREEN blobs: \"\\x10\" blobs: \"\\x20\"",
         "tags: a\ntags: \ncolors: RED\ncolors: GREEN\nblobs: 10 \nblobs: 20 \n"},
        {"group shows its name only", "ztest.Sample", "Grp { g: 1 } u32: 2", "u32: 2\ngrp: "},
    };
    for (const RenderCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Make(c.type, c.text);
        // A null message ends the whole test, since the next line dereferences it; a wrong
        // rendering only fails its own row and the rest still run.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(ProtoMsgToString(*m, c.width, c.depth), c.expected);
    }
}

TEST_F(ProtoMsgToStringTest, RendersAddressesCompactly) {
    // The backslashes are doubled so that the text parser decodes the escapes, not the C++
    // compiler. A real zero byte in the literal would cut the string short there. The result is 4
    // + 11 + 1 = 16 bytes, the length of an IPv6 address.
    const std::string v6 = "\\x20\\x01\\x0d\\xb8\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\x01";
    // The IPv4 number is read with its highest byte first: 16909060 is 0x01020304 and prints as
    // 1.2.3.4. A MAC uses the low 48 bits, so the leading ffff of 0xffff001122334455 is dropped.
    // Presence decides, not value: a MAC set to 0 prints, an unset one does not. A nested address
    // with nothing set still prints its name and braces.
    const RenderCase cases[] = {
        {"ipv4 alone", "tarvex.zem.IpAddressMsg", "ipv4: 3232235777", "ipv4: 192.168.1.1\n"},
        {"ipv4 before ipv6", "tarvex.zem.IpAddressMsg", "ipv6: \"" + v6 + "\" ipv4: 167772161",
         "ipv4: 10.0.0.1\nipv6: 2001:db8::1\n"},
        {"nothing set", "tarvex.zem.IpAddressMsg", "", ""},
        {"ipv6 of the wrong length", "tarvex.zem.IpAddressMsg", "ipv6: \"\\x01\\x02\\x03\\x04\"", ""},
        {"indented at depth", "tarvex.zem.IpAddressMsg", "ipv4: 16909060", "    ipv4: 1.2.3.4\n", 2, 2},
        {"database ip message", "tarvex.zem.tarndb.IpAddressMsg", "ip_v4: 4294967295 ip_v6: \"" + v6 + "\"",
         "ipv4: 255.255.255.255\nipv6: 2001:db8::1\n"},
        {"mac ignores the top bits", "tarvex.zem.MacAddressMsg", "mac: 0xffff001122334455",
         "mac: 00:11:22:33:44:55\n"},
        {"mac zero", "tarvex.zem.MacAddressMsg", "mac: 0", "mac: 00:00:00:00:00:00\n"},
        {"mac unset", "tarvex.zem.MacAddressMsg", "", ""},
        {"database mac message", "tarvex.zem.tarndb.MacAddressMsg", "value: 0xa1b2c3d4e5f6",
         "mac: a1:b2:c3:d4:e5:f6\n"},
        {"nested addresses", "ztest.Sample",
         "ip { ipv4: 16909060 } mac { mac: 0x0a0b0c0d0e0f } dbip {} dbmac {}",
         "ip {\n  ipv4: 1.2.3.4\n}\nmac {\n  mac: 0a:0b:0c:0d:0e:0f\n}\ndbip {\n}\ndbmac {\n}\n"},
    };
    for (const RenderCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Make(c.type, c.text);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(ProtoMsgToString(*m, c.width, c.depth), c.expected);
    }
}

// The full names match the address types, but ipv4 is a string and mac is repeated. Matching by
// name alone is not enough: protobuf's reflection aborts the process when a field is read with a
// getter of the wrong type.
TEST_F(ProtoMsgToStringTest, AnAddressTypeOfAnotherShapeRendersNothing) {
    // The last argument selects the pool with the odd shapes; without it the regular types would
    // be found under the same names.
    auto ip = Make("tarvex.zem.IpAddressMsg", "ipv4: \"10.0.0.1\"", true);
    auto mac = Make("tarvex.zem.MacAddressMsg", "mac: 1 mac: 2", true);
    ASSERT_NE(ip, nullptr);
    ASSERT_NE(mac, nullptr);
    EXPECT_EQ(ProtoMsgToString(*ip, 2, 0), "");
    EXPECT_EQ(ProtoMsgToString(*mac, 2, 0), "");
}

TEST_F(ProtoMsgToStringTest, TheOutputFormAppends) {
    auto m = Make("ztest.Sample", "i32: 1");
    ASSERT_NE(m, nullptr);
    // Starts non-empty so that a call which replaced the string, instead of adding to it, would
    // lose "head" and fail.
    std::string out = "head\n";
    ProtoMsgToString(out, *m, 2, 0);
    EXPECT_EQ(out, "head\ni32: 1\n");
}

}  // namespace
