// Whether the calling thread is in a COM apartment (a successful
// CoInitializeEx not yet balanced), for the calls that want one.
#pragma once

namespace quillmere::win32::standin {

bool thread_in_apartment();

}  // namespace quillmere::win32::standin
