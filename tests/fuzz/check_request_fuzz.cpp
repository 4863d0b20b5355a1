// CheckPackage text as 1C might send it, through the reader to the FiscalCheck
// request body: read, refused or written, never a crash, a read past a buffer
// or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/log/core.hpp>
#include <boost/property_tree/ptree.hpp>

#include "addin/errors.h"
#include "addin/text.h"
#include "device/exchanges.h"
#include "device/printer.h"
#include "driver/documents/readers.h"
#include "driver/xml.h"

namespace pt = boost::property_tree;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::wstring text;
    try {
        text = ostrel::text::from_utf8(bytes);
    } catch (const std::range_error&) {
        // One character per byte, so text that is not UTF-8 is read too.
        text.assign(data, data + size);
    }
    try {
        const pt::wptree tree = ostrel::proto::read_xml_text(text);
        const ostrel::kkm::check check = ostrel::kkm::parse_check(tree.get_child(L"CheckPackage"));

        pt::ptree request;
        pt::ptree& element = request.add_child("FiscalCheck", pt::ptree{});
        element.add("User", "kassir");
        element.add("Password", "pw");
        ostrel::process::put_fiscal_check(element, check);
        const std::vector<char> body = ostrel::process::write_request_body(request);
        static const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<FiscalCheck>";
        if (body.size() < declaration.size() ||
            !std::equal(declaration.begin(), declaration.end(), body.begin()))
            __builtin_trap();
    } catch (const pt::ptree_error&) {     // bad path, bad data, malformed XML
    } catch (const ostrel::input_error&) { // a marking code that does not decode
    } catch (const std::logic_error&) {    // operation type, VAT rate, discount on no goods
    } catch (const std::range_error&) {    // quantity or amount the request cannot carry, text not UTF-8
    }
    return 0;
}
