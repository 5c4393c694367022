/*
 * Builds the schema text by walking the ObjectType enum descriptor compiled into the program, in
 * declaration order, and skipping values above the limit.
 */
#include "hostsim/tarndb/schema_text.h"

#include "proto/tarndb.pb.h"

namespace zem::hostsim::tarndb {

std::string SchemaText(int max_object_type) {
    const auto* e = tarvex::zem::tarndb::ObjectType_descriptor();
    std::string text =
        "// The host configuration database schema.\n"
        "syntax = \"proto2\";\n\npackage tarvex.zem.tarndb;\n\nenum ObjectType {\n";
    for (int i = 0; i < e->value_count(); ++i) {
        const auto* v = e->value(i);
        // The limit is inclusive: with 2, value 2 is listed and 3 is not.
        if (v->number() > max_object_type) continue;
        text += "  " + v->name() + " = " + std::to_string(v->number()) + ";\n";
    }
    text += "}\n";
    return text;
}

}  // namespace zem::hostsim::tarndb
