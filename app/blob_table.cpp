/*
 * Turns a blob_report into text, as one JSON document, CSV rows or JSON lines, and hands it to a
 * text_sink piece by piece. The report only points at the matrices, so they must outlive each call
 * that reads it. Blob j is column j of mvec, pvec and seed_levels; blob_object and append_csv_row
 * both read it that way, so a new field belongs in both, and in csv_header at the same place. The
 * functions that return a string run the same writers with a sink that appends.
 */
#include "app/blob_table.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "app/utf8_text.h"
#include "render/render.h"

namespace spot {

namespace {

using json = nlohmann::ordered_json;

json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// The bound lies just under 2^53 (about 9.007e15), up to which a double holds every whole number,
// and well inside int64_t, so the cast is defined. The cast drops a fraction: 12.7 gives 12.
json count(double v) {
    if (!std::isfinite(v) || std::fabs(v) > 9.0e15) return json(nullptr);
    return json(static_cast<int64_t>(v));
}

// The shortest text that reads back as the same double, as in the JSON.
void append_number(std::string& out, double v) {
    if (!std::isfinite(v)) return;
    // The shortest form of a double takes at most 24 characters, as -2.2250738585072014e-308 does,
    // so r.ec needs no test. to_chars writes no terminating zero; r.ptr marks the end.
    char text[32];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, v);
    out.append(text, r.ptr);
}

// The JSON object of blob j.
json blob_object(const blob_report& r, int32_t j) {
    const buffer<double>& mvec = *r.mvec;
    const buffer<double>& pvec = *r.pvec;
    const double scale = r.value_max;
    // m[1] to m[5] are read as the rows below this one, which relies on a column lying contiguous
    // in memory.
    const double* m = &mvec.at(0, j);
    const ellipse_shape s = shape_of_ellipse(m[3], m[4], m[5]);
    json b;
    b["index"] = j + 1;
    b["area"] = count(m[0]);
    b["x"] = number(m[1] - 1.0);
    b["y"] = number(m[2] - 1.0);
    b["mean_x"] = number(m[1]);
    b["mean_y"] = number(m[2]);
    b["var_x"] = number(m[3]);
    b["cov_xy"] = number(m[4]);
    b["var_y"] = number(m[5]);
    b["semi_major"] = number(s.semi_major);
    b["semi_minor"] = number(s.semi_minor);
    b["orientation_deg"] = number(s.orientation_deg);
    json colour = json::array();
    // Colours are fractions of value_max: 0.5 with a value_max of 255 is reported as 127.5.
    for (int32_t p = 0; p < pvec.rows; ++p) colour.push_back(number(pvec.at(p, j) * scale));
    b["colour"] = std::move(colour);
    b["seed_level"] = r.seed_levels->at(0, j);
    // tile alone switches both keys on, so a report that sets tile must set cut too, each with an
    // entry for every blob.
    if (r.tile) {
        b["tile"] = (*r.tile)[static_cast<std::size_t>(j)];
        b["cut"] = (*r.cut)[static_cast<std::size_t>(j)] != 0;
    }
    return b;
}

}  // namespace

blob_report describe_blobs(const std::string& file, const buffer<double>& image, int32_t value_max,
                           const detector_parameters& parameters, const std::optional<std::string>& mask,
                           const buffer<double>* mvec, const buffer<double>* pvec,
                           const buffer<int32_t>* seed_levels) {
    // The values fill the members in the order blob_report declares them, so a member added among
    // them shifts the rest. Orientation and tiling keep their defaults until the caller sets them.
    return {file, image.rows, image.cols, image.planes, value_max, parameters, mask, mvec, pvec, seed_levels};
}

void write_blobs_json(const blob_report& r, bool pretty, const text_sink& out) {
    json doc;
    doc["format"] = "spots-blobs";
    doc["version"] = 1;
    // ordered_json keeps its members in insertion order in a vector, so adding one to doc can move
    // the others. This reference is therefore done with before "parameters" is added, and params
    // before "tiling".
    json& image = doc["image"];
    image["file"] = utf8_text(r.file);
    image["rows"] = r.rows;
    image["cols"] = r.cols;
    image["planes"] = r.planes;
    image["value_max"] = r.value_max;
    if (r.orientation != 1) image["orientation"] = {{"stored", r.orientation}, {"applied", r.rotated}};
    json& params = doc["parameters"];
    for_each_reported(r.parameters, [&](const char* name, auto value) {
        if constexpr (std::is_floating_point_v<decltype(value)>)
            params[name] = number(value);
        else
            params[name] = value;
    });
    params["mask"] = r.mask ? json(utf8_text(*r.mask)) : json(nullptr);
    if (r.tile) {
        json& tiling = doc["tiling"];
        tiling["tile"] = r.tile_size;
        tiling["overlap"] = r.tile_overlap;
        tiling["shared_level"] = r.shared_level;
    }
    const int32_t n = r.mvec->cols;
    doc["blob_count"] = n;
    // "blobs" is the last member: the document's text up to its value, then
    // the array one blob at a time, laid out as dump() lays out the whole
    // (each element two levels in when pretty).
    doc["blobs"] = nullptr;
    std::string text = doc.dump(pretty ? 2 : -1);
    // Searched from the end because earlier values can be null as well, such as "mask" when there
    // is none. The last one is the placeholder; cutting there also drops the closing brace, which
    // the code below writes itself.
    text.erase(text.rfind("null"));
    if (n == 0) {
        out(text + (pretty ? "[]\n}\n" : "[]}\n"));
        return;
    }
    out(text + (pretty ? "[\n" : "["));
    for (int32_t j = 0; j < n; ++j) {
        // The separator goes before each blob but the first, so none is left over after the last.
        text = j == 0 ? "" : pretty ? ",\n" : ",";
        if (pretty) {
            text += "    ";
            // dump(2) indents as if the object were outermost; with four more spaces on each line
            // its keys stand at six.
            for (const char ch : blob_object(r, j).dump(2)) {
                text += ch;
                if (ch == '\n') text += "    ";  // no string in a blob holds a line end
            }
        } else {
            text += blob_object(r, j).dump();
        }
        out(text);
    }
    out(pretty ? "\n  ]\n}\n" : "]}\n");
}

namespace {

// Row j of the CSV without its line end; colour_columns at least the
// report's planes (the ones beyond them stay empty).
void append_csv_row(std::string& line, const blob_report& r, int32_t j, int32_t colour_columns) {
    const double* m = &r.mvec->at(0, j);
    const buffer<double>& pvec = *r.pvec;
    const ellipse_shape s = shape_of_ellipse(m[3], m[4], m[5]);
    // The order must match the names in csv_header from "area" to "orientation_deg".
    const double fields[] = {m[0],         m[1] - 1.0,   m[2] - 1.0, m[1], m[2], m[3], m[4],
                             m[5],         s.semi_major, s.semi_minor, s.orientation_deg};
    line += std::to_string(j + 1);
    for (double v : fields) {
        line += ',';
        append_number(line, v);
    }
    for (int32_t p = 0; p < colour_columns; ++p) {
        line += ',';
        // The comma is written even without a plane: one grey plane under three colour columns
        // gives ",127.5,,".
        if (p < pvec.rows) append_number(line, pvec.at(p, j) * r.value_max);
    }
    line += ',' + std::to_string(r.seed_levels->at(0, j));
    if (r.tile)
        line += ',' + std::to_string((*r.tile)[static_cast<std::size_t>(j)]) +
                ((*r.cut)[static_cast<std::size_t>(j)] ? ",1" : ",0");
}

std::string csv_header(int32_t colour_columns, bool tiled) {
    std::string line = "index,area,x,y,mean_x,mean_y,var_x,cov_xy,var_y,semi_major,semi_minor,orientation_deg";
    for (int32_t p = 0; p < colour_columns; ++p) line += ",colour_" + std::to_string(p);
    return line + (tiled ? ",seed_level,tile,cut\n" : ",seed_level\n");
}

// A CSV field as RFC 4180 has it: in double quotes (each doubled) when it
// holds a comma, a quote or a line end.
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    // For example a"b,c becomes "a""b,c".
    for (const char ch : text) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
}

}  // namespace

void write_blobs_csv(const blob_report& r, const text_sink& out) {
    // The header goes out even when there are no blobs. It tests r.tile just as append_csv_row
    // does, so header and rows have the same columns.
    out(csv_header(r.pvec->rows, r.tile != nullptr));
    std::string line;
    for (int32_t j = 0; j < r.mvec->cols; ++j) {
        line.clear();
        append_csv_row(line, r, j, r.pvec->rows);
        line += '\n';
        out(line);
    }
}

// `tiled` has to agree with every report whose rows follow, since the rows go by their own r.tile.
std::string batch_csv_header(bool tiled) { return "file," + csv_header(batch_colour_columns, tiled); }

void write_batch_csv_rows(const blob_report& r, const text_sink& out) {
    const std::string file = csv_field(r.file) + ",";
    std::string line;
    for (int32_t j = 0; j < r.mvec->cols; ++j) {
        line = file;
        append_csv_row(line, r, j, batch_colour_columns);
        line += '\n';
        out(line);
    }
}

void write_batch_json_lines(const blob_report& r, const text_sink& out) {
    const std::string file = utf8_text(r.file);
    for (int32_t j = 0; j < r.mvec->cols; ++j) {
        json record;
        record["file"] = file;
        json blob = blob_object(r, j);
        // Moving the values out is fine as blob is built anew for each record; the keys keep their
        // order after "file".
        for (auto& [key, value] : blob.items()) record[key] = std::move(value);
        out(record.dump() + "\n");
    }
}

std::string blobs_json(const blob_report& r, bool pretty) {
    std::string text;
    write_blobs_json(r, pretty, [&](const std::string& piece) { text += piece; });
    return text;
}

std::string blobs_csv(const blob_report& r) {
    std::string text;
    write_blobs_csv(r, [&](const std::string& piece) { text += piece; });
    return text;
}

}  // namespace spot
