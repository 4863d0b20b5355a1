/*
 * Carries an exchange with the register from a request tree to a recorded outcome. The tree starts
 * with the credentials, is serialised into an HTTP request while the old error is cleared, and
 * goes to the client together with a parse step and a completion. When the client reports back,
 * the outcome is either what the parse step stored or one error record, and the completion gets 0
 * or -1. The handlers hold shared pointers to the printer, so it must itself be owned by one.
 */
#include "device/printer.h"

#include <new>
#include <utility>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/stream.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "addin/log.h"
#include "device/answer.h"
#include "driver/xml.h"

namespace ostrel::process {

namespace pt = boost::property_tree;

namespace {

// Counts what is written and keeps nothing: the first pass over a request
// only measures it, so the body is allocated once with its exact length.
class counter_device {
public:
    using char_type = char;
    using category = boost::iostreams::sink_tag;

    explicit counter_device(std::uint32_t& count) : count(&count) {}

    std::streamsize write(const char*, std::streamsize n) {
        *count += static_cast<std::uint32_t>(n);
        return n;
    }

private:
    // The stream works on its own copy of the device, so the count lives with the caller and
    // copies reach it through this pointer.
    std::uint32_t* count;
};

class back_insert_device {
public:
    using char_type = char;
    using category = boost::iostreams::sink_tag;

    explicit back_insert_device(std::vector<char>& bytes) : bytes(&bytes) {}

    std::streamsize write(const char* s, std::streamsize n) {
        bytes->insert(bytes->end(), s, s + n);
        return n;
    }

private:
    std::vector<char>* bytes;
};

constexpr std::streamsize stream_buffer_size = 4096;

template <class Device, class Target>
void write_request(const pt::ptree& tree, Target& target) {
    boost::iostreams::stream<Device> out(Device(target), stream_buffer_size);
    proto::write_xml_document(out, tree);
    // Pushes the bytes still in the stream's buffer into the target before the caller reads it.
    out.close();
}

} // namespace

asio_http::url make_url(const printer::settings& settings) {
    asio_http::url url;
    url.scheme = "http";
    url.host = settings.host;
    url.path = "/";
    url.port = settings.port;
    return url;
}

std::vector<std::string> make_headers() {
    return {"Content-Type: application/xml", "Connection: close"};
}

printer::printer(boost::asio::io_context& io_context, settings settings)
    : io_context_(io_context), settings_(std::move(settings)), client_(io_context) {
    OSTREL_LOG(trace) << L"function printer::printer ";
}

printer::~printer() {
    // Runs on the I/O thread, or wherever the last owner goes: never throws.
    try {
        OSTREL_LOG(trace) << L"function printer::~printer ";
    } catch (...) {
    }
}

// Both passes must write the same bytes, so the tree may not change between them. A body longer
// than the stream buffer arrives in several writes, which is why the devices add up instead of
// assigning.
std::vector<char> write_request_body(const pt::ptree& tree) {
    std::uint32_t length = 0;
    write_request<counter_device>(tree, length);

    std::vector<char> body;
    if (length > 0)
        body.reserve(length);
    write_request<back_insert_device>(tree, body);
    return body;
}

pt::ptree printer::request_tree(const char* root) const {
    static const child_name user("User");
    static const child_name password("Password");
    pt::ptree tree;
    // The root is pushed as a node, and the credentials are its first children; the exchanges
    // append their own after them.
    pt::ptree& element = tree.push_back(pt::ptree::value_type(root, pt::ptree()))->second;
    add_empty(element, user).data() = settings_.user;
    add_empty(element, password).data() = settings_.password;
    return tree;
}

// Serialises the tree at once, so the caller's tree may go out of scope before the request is
// sent.
printer::request_context printer::make_request(const pt::ptree& tree, const completion& done) {
    error_.reset();

    auto request = std::make_shared<asio_http::http_request>(
        asio_http::http_method::post, make_url(settings_), std::string(), request_timeout_ms,
        asio_http::reserved_text_group{}, make_headers(), write_request_body(tree), 0);
    return request_context{shared_from_this(), std::move(request), done};
}

void printer::send(request_context context, parse_step parse) {
    http_response response(context.self, std::move(parse), context.done);
    client_.async_execute(response, std::move(context.request), "cancel");
}

// Returns true when the register refused, and the parse step must then stop: a code of 7 is
// recorded as 7 with the kind kkm. A missing code raises and is recorded by handle_result.
bool printer::check_errorcode(const pt::wptree& element) {
    const auto code = get_required<unsigned int>(element, L"Errorcode");
    if (code == 0)
        return false;
    error_ = last_error{static_cast<std::int32_t>(code), error_kind::kkm};
    return true;
}

// The name is moved into the step because the step outlives this call.
printer::parse_step printer::check_answer(std::wstring name) {
    return [self = shared_from_this(), name = std::move(name)](const pt::wptree& answer) {
        self->check_errorcode(child_or_throw(answer, name));
    };
}

// A move leaves strings with unspecified content, so the identity and the fiscal sign are reset
// and the next taker finds no remnants of them.
printer::results printer::take_results() {
    results taken = std::move(results_);
    results_.information = information_result{};
    results_.process_check.fiscal_sign.clear();
    return taken;
}

printer::http_response::http_response(std::shared_ptr<printer> self, parse_step parse, completion done)
    : self(std::move(self)), parse(std::move(parse)), done(std::move(done)) {}

// The handler owns a copy of the response, and with it the printer, the parse step and the
// completion, so none of them depends on the stack frame of send.
printer::http_response::operator asio_http::completion_handler() const {
    return [response = *this](asio_http::http_request_result result) {
        response.handle_result(std::move(result));
    };
}

void printer::http_response::handle_result(asio_http::http_request_result result) const {
    printer& device = *self;
    // Normally make_request has emptied the record already; an exchange whose
    // waiter gave up may still complete in between, and its outcome must not
    // leak into this one.
    device.error_.reset();

    // Judged from the outside in: transport, HTTP status, then body. A status of 500 is recorded
    // as 500 with the kind http, and its body is not read.
    if (result.error) {
        device.error_ = last_error{result.error.value(), error_kind::tcp};
    } else if (result.status != 200) {
        device.error_ = last_error{result.status, error_kind::http};
    } else {
        // The order of the handlers matters: file_parser_error derives from ptree_error, so
        // malformed XML must be caught first or it would be recorded as an answer with bad fields.
        try {
            const pt::wptree answer = read_answer(result.body);
            parse(answer);
        } catch (const pt::file_parser_error&) {
            device.error_ = last_error{1, error_kind::xml};
        } catch (const pt::ptree_error&) {
            device.error_ = last_error{-1, error_kind::kkm};
        } catch (const std::bad_alloc&) {
            device.error_ = last_error{1, error_kind::xml};
        } catch (const std::exception& e) {
            // No parse step is meant to raise anything else; the exchange
            // still ends here, once, and the I/O thread goes on.
            OSTREL_LOG(error) << L"exception: " << ostrel::log::widen(e.what());
            device.error_ = last_error{0, error_kind::internal};
        } catch (...) {
            OSTREL_LOG(error) << L"exception: unknown";
            device.error_ = last_error{0, error_kind::internal};
        }
    }

    // Called after the try block, so an exception from the completion is not taken for a parse
    // failure and does not lead to a second call.
    done(device.error_ ? -1 : 0);
}

} // namespace ostrel::process
