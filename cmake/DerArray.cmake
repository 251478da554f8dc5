# cmake -DDER=file -DNAME=identifier -DOUT=file -P DerArray.cmake
# Writes the bytes of DER as `const uint8_t NAME[] = {...};`.
file(READ ${DER} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp "// Generated at build time from ${DER}.\nconst uint8_t ${NAME}[] = {${bytes}};\n")
file(RENAME ${OUT}.tmp ${OUT})
