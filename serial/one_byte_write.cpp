#include "serial/one_byte_write.h"

OneByteWrite judge_one_byte_write(bool succeeded, unsigned long written, bool timed_out, bool sliced) {
    // A byte taken by a call that then failed for another reason is a
    // failed port all the same.
    if (written == 1) return succeeded || (sliced && timed_out) ? byte_written : write_failed;
    if (written == 0 && sliced && (succeeded || timed_out)) return slice_ended;
    return write_failed;
}
