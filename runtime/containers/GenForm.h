// Storage forms shared by the list and hash table templates.
#pragma once

// Value: the node holds a byte copy of the element itself.
// Pointer: the node holds an element pointer and owns the pointed-to element.
enum class GenForm { Value, Pointer };
