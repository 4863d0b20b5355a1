#!/bin/sh
# Fails unless the library's defined dynamic symbols are exactly the three exports.
set -eu
lib=$1
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
expected="DestroyObject GetClassNames GetClassObject "
if [ "$actual" != "$expected" ]; then
    echo "exported: $actual"
    echo "expected: $expected"
    exit 1
fi
