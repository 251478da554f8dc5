#!/bin/bash
# Writes the default phone's StrongBox description: the attestation key the
# chip carries from the factory, certified by the simulated production root
# (tests/fixtures). Run once; the output is committed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
repo=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fix=$here/tests/fixtures
openssl genrsa -out "$work/key.pem" 2048 2>/dev/null
openssl x509 -inform DER -in "$fix/prod_root.der" -out "$work/root.pem"
openssl req -new -key "$work/key.pem" -subj "/O=Factory Suite/CN=Co-processor Attestation Key" -out "$work/csr"
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,digitalSignature\n' > "$work/ext"
openssl x509 -req -in "$work/csr" -CA "$work/root.pem" -CAkey "$fix/prod_root.key.pem" -set_serial 0x5b01 \
  -days 7300 -sha256 -extfile "$work/ext" -outform DER -out "$work/cert.der" 2>/dev/null
python3 - "$work" "$fix/prod_root.der" "$repo/device/sim/keymaster/strongbox.textproto" <<'PY'
import sys
work, root, out = sys.argv[1:]
def esc(b):
    return ''.join(chr(c) if 32 <= c < 127 and chr(c) not in '"\\' else '\\%03o' % c for c in b)
key = open(work + '/key.pem', 'rb').read()
cert = open(work + '/cert.der', 'rb').read()
rootb = open(root, 'rb').read()
with open(out, 'w') as f:
    f.write('# The StrongBox keymaster of the simulated phone: the security co-processor.\n')
    f.write('keymaster_version: 4\n')
    f.write('# The attestation key the chip carries from the factory (production hierarchy).\n')
    f.write('initial_keybox {\n  device_id: "kestrin_factory"\n  key {\n    algorithm: 1\n')
    f.write('    private_key_pem: "%s"\n' % esc(key))
    for c in (cert, rootb):
        f.write('    certificate_der: "%s"\n' % esc(c))
    f.write('  }\n}\n')
PY
