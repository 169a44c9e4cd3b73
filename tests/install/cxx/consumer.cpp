/*
 * Makes the same round trip from C++, with a unique_ptr whose deleter is lorvan_close, so an
 * opened handle is closed on the failing and the successful return.
 */
#include <lorvan.h>

#include <iostream>
#include <memory>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    std::unique_ptr<lorvan_handle, decltype(&lorvan_close)> wiki(
        lorvan_open((std::string(argv[1]) + "/cxx-wiki").c_str()), lorvan_close);
    if (!wiki || lorvan_save_page(wiki.get(), "Home", "from C++", nullptr, nullptr) != 0)
        return 1;
    std::string text = lorvan_get_page(wiki.get(), "Home");
    std::cout << "C++ consumer: " << lorvan_version() << " " << text << "\n";
    return text == "from C++" ? 0 : 1;
}
