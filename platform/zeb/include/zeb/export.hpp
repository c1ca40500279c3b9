#pragma once

// Types and functions that cross a shared-library boundary (exceptions,
// interfaces, QoS) keep default visibility even where a library or module is
// built with hidden visibility, so that every library sees one type_info and
// dynamic_cast and catch work between them.
#define ZEB_API __attribute__((visibility("default")))
