#include "config.h"

#include <toml++/toml.h>

#include <sstream>

namespace {

std::string where(const std::string &path, const toml::source_region &source)
{
    return path + ":" + std::to_string(source.begin.line);
}

// A value as the flag's parser reads it from a command line.
bool as_text(const toml::node &node, std::string *out)
{
    if (auto text = node.as_string()) {
        *out = text->get();
        return true;
    }
    if (auto whole = node.as_integer()) {
        *out = std::to_string(whole->get());
        return true;
    }
    if (auto real = node.as_floating_point()) {
        std::ostringstream number;
        number << real->get();
        *out = number.str();
        return true;
    }
    if (auto flag = node.as_boolean()) {
        *out = flag->get() ? "true" : "false";
        return true;
    }
    return false;
}

} // namespace

bool apply_config_file(CLI::App &app, const std::string &path, std::string *error)
{
    toml::table table;
    try {
        table = toml::parse_file(path);
    } catch (const toml::parse_error &problem) {
        *error = where(path, problem.source()) + ": " + std::string(problem.description());
        return false;
    }
    for (const auto &[key, node] : table) {
        std::string name(key.str());
        std::string at = where(path, node.source());
        CLI::Option *option = name == "config" ? nullptr : app.get_option_no_throw("--" + name);
        if (option == nullptr) {
            *error = at + ": unknown key " + name + " (the keys are the flags of lorvan serve, without --)";
            return false;
        }
        if (option->count() > 0)
            continue;  // given on the command line, which wins
        std::vector<std::string> values;
        std::string value;
        if (const toml::array *list = node.as_array()) {
            for (const toml::node &item : *list) {
                if (!as_text(item, &value)) {
                    *error = at + ": " + name + " takes a list of values";
                    return false;
                }
                values.push_back(value);
            }
            if (values.size() > 1 && option->get_items_expected_max() <= 1) {
                *error = at + ": " + name + " takes one value, not a list";
                return false;
            }
        } else if (as_text(node, &value)) {
            values.push_back(value);
        } else {
            *error = at + ": " + name + " takes a value, not a table";
            return false;
        }
        // A switch (--allow-open-network) set to false is the same as absent.
        if (option->get_type_size() == 0 && values == std::vector<std::string>{"false"})
            continue;
        try {
            for (const std::string &each : values)
                option->add_result(option->get_type_size() == 0 ? std::string() : each);
            option->run_callback();
        } catch (const CLI::Error &problem) {
            *error = at + ": " + name + ": " + problem.what();
            return false;
        }
    }
    return true;
}
