/*
 * Turns the results of a batch or a sweep into an HTML page with JPEG pictures beside it.
 * write_report_pictures writes one entry's two pictures and stores their relative names in the
 * entry; write_report then gathers the entries into one JSON document and puts it, with the title,
 * into the built-in page template. The pictures therefore have to be written before the page that
 * links them. A thumbnail is drawn afresh on a shrunken image with blob moments scaled to match,
 * not shrunk from the full-size overlay, so its outlines stay one pixel wide.
 */
#include "cli/spots/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/output_names.h"
#include "app/utf8_text.h"
#include "imageio/image_writer.h"

namespace fs = std::filesystem;

namespace spot {

extern const char* const report_page_template;  // report_page.html, built in

namespace {

using json = nlohmann::ordered_json;

constexpr int32_t thumbnail_side = 360;

// The picture shrunk by a whole factor, each pixel the mean of its block.
owned_buffer<double> shrink(const level0& image, int32_t factor) {
    const int32_t in_rows = image.rows(), in_cols = image.cols();
    // Rounded up, so a remainder at the right or bottom edge gets a smaller block of its own: 1000
    // columns at factor 3 give 334, the last of which covers column 999 (0-based) alone.
    const int32_t rows = (in_rows + factor - 1) / factor, cols = (in_cols + factor - 1) / factor;
    owned_buffer<double> out = new_double_buffer(rows, cols, image.planes());
    const auto r_in = static_cast<std::size_t>(in_rows), c_in = static_cast<std::size_t>(in_cols);
    with_values(image, [&](auto value) {
        for (int32_t p = 0; p < image.planes(); ++p)
            for (int32_t c = 0; c < cols; ++c)
                for (int32_t r = 0; r < rows; ++r) {
                    const int32_t r1 = std::min(in_rows, (r + 1) * factor);
                    const int32_t c1 = std::min(in_cols, (c + 1) * factor);
                    double sum = 0.0;
                    for (int32_t cc = c * factor; cc < c1; ++cc)
                        for (int32_t rr = r * factor; rr < r1; ++rr)
                            sum += value(static_cast<std::size_t>(rr) +
                                         r_in * (static_cast<std::size_t>(cc) +
                                                 c_in * static_cast<std::size_t>(p)));
                    // Divides by the pixels really summed, not by factor squared, or cut-off edge
                    // blocks would come out too dark. Rounding the size up leaves at least one row
                    // and column in each block, so the divisor is not zero.
                    out->at(r, c, p) = sum / (static_cast<double>(r1 - r * factor) * (c1 - c * factor));
                }
    });
    return out;
}

// The blobs' moments in the coordinates of a picture shrunk by `factor`.
owned_buffer<double> shrink_moments(const buffer<double>& mvec, int32_t factor) {
    owned_buffer<double> out = new_double_buffer(6, mvec.cols, 1);
    const double f = factor;
    for (int32_t j = 0; j < mvec.cols; ++j) {
        out->at(0, j) = mvec.at(0, j) / (f * f);
        // Centroids are 1-based, so pixel 1 spans 0.5 to 1.5 and the picture's edge lies at 0.5;
        // scaling has to happen from that edge. At factor 3, centre 2 (the middle of pixels 1 to
        // 3) becomes (2 - 0.5) / 3 + 0.5 = 1, the first small pixel. Area and second moments are
        // in squared pixels and shrink by factor squared.
        for (int k = 1; k <= 2; ++k) out->at(k, j) = (mvec.at(k, j) - 0.5) / f + 0.5;
        for (int k = 3; k <= 5; ++k) out->at(k, j) = mvec.at(k, j) / (f * f);
    }
    return out;
}

// For text between tags: quotes pass through unchanged, so the result does not suit an attribute
// value.
std::string html_text(const std::string& s) {
    std::string out;
    for (char ch : s) {
        if (ch == '<') out += "&lt;";
        else if (ch == '>') out += "&gt;";
        else if (ch == '&') out += "&amp;";
        else out += ch;
    }
    return out;
}

}  // namespace

report_entry card_of(const std::string& title, const detector_parameters& parameters,
                     const decoded_image& image) {
    // The command, error, seconds, picture names and blob table keep their empty defaults until
    // the caller fills them in.
    report_entry entry;
    entry.title = title;
    entry.parameters = parameters;
    entry.rows = image.rows();
    entry.cols = image.cols();
    entry.value_max = image.value_max();
    return entry;
}

void write_report_pictures(const std::string& page_path, std::size_t index, const level0& image,
                           const buffer<double>& mvec, const buffer<double>& pvec,
                           const overlay_style& style, report_entry& entry) {
    const std::string folder = report_folder(page_path);
    fs::create_directories(folder);
    const std::string relative = fs::path(folder).filename().string() + "/";
    const std::string picture = report_picture(index, false), thumbnail = report_picture(index, true);

    write_output_file(folder + "/" + picture,
                      encode_picture(draw_overlay(image, mvec, pvec, style, clamps(picture_format::jpeg)),
                                     picture_format::jpeg));

    const int32_t longer = std::max(image.rows(), image.cols());
    // The longer side divided by thumbnail_side, rounded up, so the thumbnail stays within that
    // side: 1000 pixels give factor 3 and a side of 334. Pictures that already fit keep factor 1,
    // and the lower bound also keeps an empty picture from giving shrink a factor of 0.
    const int32_t factor = std::max<int32_t>(1, (longer + thumbnail_side - 1) / thumbnail_side);
    overlay_style thumb_style = style;
    // The caller's width is meant for the full-size picture and would cover small blobs here.
    thumb_style.line_width = 1;
    thumb_style.numbers = false;
    const owned_buffer<double> small = shrink(image, factor);
    const owned_buffer<double> moments = shrink_moments(mvec, factor);
    write_output_file(folder + "/" + thumbnail,
                      encode_picture(draw_overlay(*small, *moments, pvec, thumb_style, clamps(picture_format::jpeg)),
                                     picture_format::jpeg));

    // Set after both writes have succeeded, so a throw on the way leaves both names as they were
    // and the page links no picture that failed.
    entry.overlay = relative + picture;
    entry.thumbnail = relative + thumbnail;
}

void write_report(const std::string& page_path, const report_page& page) {
    json doc;
    doc["kind"] = page.kind;
    doc["title"] = utf8_text(page.title);
    doc["command"] = utf8_text(page.command);
    json axes = json::array();
    for (const report_axis& a : page.axes) axes.push_back({{"name", a.name}, {"values", a.values}});
    doc["axes"] = std::move(axes);
    json entries = json::array();
    for (const report_entry& e : page.entries) {
        json j;
        j["title"] = utf8_text(e.title);
        j["command"] = utf8_text(e.command);
        j["error"] = utf8_text(e.error);
        // This reference is good only until the next key is added to j: ordered_json keeps its
        // members in a vector, which may move them as it grows.
        json& params = j["parameters"];
        for_each_reported(e.parameters, [&](const char* name, auto value) { params[name] = value; });
        j["seconds"] = e.seconds;
        j["rows"] = e.rows;
        j["cols"] = e.cols;
        j["value_max"] = e.value_max;
        j["overlay"] = e.overlay;
        j["thumbnail"] = e.thumbnail;
        // An entry that failed before its table was made has no document, and json::parse would
        // throw on the empty text.
        if (e.blobs_json.empty()) {
            j["blob_count"] = 0;
            j["blobs"] = json::array();
        } else {
            json blobs = json::parse(e.blobs_json);
            j["blob_count"] = blobs.at("blob_count");
            j["blobs"] = std::move(blobs.at("blobs"));
        }
        entries.push_back(std::move(j));
    }
    doc["entries"] = std::move(entries);

    // A '<' can only stand inside a JSON string, where \u003c is the same
    // character and cannot end the script element or open a comment.
    std::string text;
    // dump() throws on a string that is not valid UTF-8, which is why titles, commands and errors
    // went through utf8_text above.
    for (const char ch : doc.dump()) {
        if (ch == '<')
            text += "\\u003c";
        else
            text += ch;
    }

    std::string html = report_page_template;
    const std::string data_mark = "<!--SPOTS-DATA-->", title_mark = "<!--SPOTS-TITLE-->";
    // If the template lacks a mark, find returns npos and replace throws std::out_of_range. The
    // search for the title mark cannot stop inside the data just inserted, because each '<' there
    // has been escaped.
    html.replace(html.find(data_mark), data_mark.size(),
                 "<script id=\"spots-data\" type=\"application/json\">" + text + "</script>");
    html.replace(html.find(title_mark), title_mark.size(), "<title>" + html_text(utf8_text(page.title)) + "</title>");
    const fs::path parent = fs::path(page_path).parent_path();
    // A bare file name has an empty parent, and then there is no directory to create.
    if (!parent.empty()) fs::create_directories(parent);
    write_output_file(page_path, std::vector<unsigned char>(html.begin(), html.end()));
}

bool write_report_or_say(const std::string& page_path, const report_page& page) {
    // filesystem_error derives from std::exception, so its handler has to come first to name the
    // path that could not be created.
    try {
        write_report(page_path, page);
        return true;
    } catch (const fs::filesystem_error& e) {
        std::fprintf(stderr, "spots: --report %s: cannot create %s: %s\n", page_path.c_str(),
                     e.path1().c_str(), e.code().message().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "spots: --report %s: %s\n", page_path.c_str(), e.what());
    }
    return false;
}

}  // namespace spot
