// The punctuation and literals of JSON, for the dictionaries of the fuzz
// targets that read JSON documents.
#pragma once

#define QM_FUZZ_JSON_FRAGMENTS "{", "}", "[", "]", ",", ":", "\"", "null", "true", "false"
