// The process-wide registry of open devices and its single I/O thread.
#pragma once

namespace ostrel::process {

class process_main {
public:
    // Ends every open device and joins the I/O thread (the component's Done).
    void reset();
};

process_main& registry();

} // namespace ostrel::process
