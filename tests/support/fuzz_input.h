// What the fuzz targets share: reader objects made once and kept for the whole run
// (a target is called millions of times, and a kept object also shows what one
// input leaves behind for the next), and the input as a pointer the readers accept
// even when it is empty.
#pragma once

#include <cstddef>
#include <cstdint>

// An object of create (X_Create) for the run; it is never destroyed.
template <typename Object> Object *FuzzInput_Keep(int (*create)(Object **))
{
    Object *created = nullptr;
    create(&created);
    return created;
}

// data, or a valid pointer to no bytes when size is 0 (the readers check pointers).
inline const uint8_t *FuzzInput_Bytes(const uint8_t *data, size_t size)
{
    static const uint8_t empty = 0;
    return size ? data : &empty;
}
