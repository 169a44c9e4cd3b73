// The time to render a large page, the work a page view does when the view
// cache misses: a page written for GitHub (headings, paragraphs with
// emphasis, links and code, lists, tables, fenced code, quotes), and the
// same page with raw HTML in every section or in one, which adds the
// allow-list's HTML parse of the blocks from the first raw HTML to the last.
#include "render.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// raw_html: 0 none, 1 in every section, 2 in the last section only.
std::string large_page(int raw_html)
{
    std::string text = "# A large page\n\n";
    for (int n = 0; n < 400; n++) {
        std::string i = std::to_string(n);
        text += "## Section " + i + "\n\n";
        text += "Some *emphasis*, **strong** words, `inline code`, a [link](https://example.org/" + i +
                ") and a [[Wiki Page " + i + "]], with ~~old~~ text and https://example.org/auto/" + i + ".\n"
                "A second line of the same paragraph, long enough to be like prose in a README file.\n\n";
        text += "- one item\n- another with `code`\n  - nested\n- [x] done\n\n";
        text += "| a | b | c |\n|:--|:-:|--:|\n| 1 | 2 | 3 |\n| x | y | z |\n\n";
        text += "```cpp\nint main() { return " + i + "; }\n```\n\n";
        text += "> A quote with *emphasis*.\n\n";
        if (raw_html == 1 || (raw_html == 2 && n == 399))
            text += "Press <kbd>Ctrl</kbd>+<kbd>C</kbd>, x<sup>2</sup>.\n\n<details><summary>More</summary>\n\n"
                    "Hidden.\n\n</details>\n\n";
    }
    return text;
}

void render_large_page(benchmark::State &state)
{
    std::string text = large_page(static_cast<int>(state.range(0)));
    auto exists = [](const std::string &title) { return title.size() % 2 == 0; };
    for (auto _ : state)
        benchmark::DoNotOptimize(render_page(text, exists));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["page_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(render_large_page)->Arg(0)->Arg(1)->Arg(2)->ArgName("raw_html")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
