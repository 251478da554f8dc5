#!/bin/bash
# The one simulated attestation hierarchy of the suite, for kestrin_provision,
# Plendrix and the default phone. Run once; its outputs are committed:
#   provisioning/attestation/{prod,test}_root.{key.pem,der}
#       roots and their private keys (tests only); the programs' built-in
#       roots are generated from the DER files at build time
#   device/data/local/tmp/{keybox,strongbox_keybox}.xml
#       the default phone's keyboxes (production hierarchy)
#   device/sim/keymaster/strongbox.textproto
#       the default phone's StrongBox with the attestation key the chip
#       carries from the factory
# The roots are RSA-4096 self-signed certificates; their subject is padded
# so that the production root is 1380 bytes of DER and the test root 1379.
set -euo pipefail

fix=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$fix/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$fix"

# make_root NAME CN SIZE
make_root() {
  local name=$1 cn=$2 size=$3 pad ou sz serial
  openssl genrsa -out "$fix/${name}_root.key.pem" 4096 2>/dev/null
  printf '[req]\ndistinguished_name=dn\n[dn]\n[ext]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n' \
    > "$work/root.cnf"
  # Each subject character counts twice (subject and issuer); the serial's
  # length steps by one.
  for pad in $(seq 1 64); do
    for serial in 1 256; do
      ou=$(head -c "$pad" /dev/zero | tr '\0' 'x')
      openssl req -x509 -new -config "$work/root.cnf" -extensions ext -key "$fix/${name}_root.key.pem" -sha256 \
        -days 9125 -set_serial "$serial" -subj "/O=Factory Suite/OU=$ou/CN=$cn" -outform DER -out "$work/$name.der"
      sz=$(stat -c %s "$work/$name.der")
      if [ "$sz" -eq "$size" ]; then
        cp "$work/$name.der" "$fix/${name}_root.der"
        openssl x509 -inform DER -in "$fix/${name}_root.der" -out "$work/${name}_root.pem"
        return
      fi
    done
  done
  echo "could not reach $size bytes for $name root" >&2
  exit 1
}

# make_ca NAME ISSUER_CERT ISSUER_KEY KIND(ec|rsa) CN
make_cert() {
  local name=$1 issuer=$2 issuer_key=$3 kind=$4 cn=$5
  if [ "$kind" = ec ]; then
    openssl ecparam -name prime256v1 -genkey -noout -out "$work/$name.key" 2>/dev/null
  else
    openssl genrsa -traditional -out "$work/$name.key" 2048 2>/dev/null
  fi
  openssl req -new -key "$work/$name.key" -subj "/O=Factory Suite/CN=$cn" -out "$work/$name.csr"
  printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,digitalSignature\n' > "$work/ext"
  openssl x509 -req -in "$work/$name.csr" -CA "$issuer" -CAkey "$issuer_key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 7300 -sha256 -extfile "$work/ext" -out "$work/$name.pem" 2>/dev/null
}

make_root prod "Production Attestation Root" 1380
make_root test "Test Attestation Root" 1379

# Intermediates of the production hierarchy for the default phone.
make_cert ec_ca "$work/prod_root.pem" "$fix/prod_root.key.pem" ec "Simulated Attestation EC CA"
make_cert rsa_ca "$work/prod_root.pem" "$fix/prod_root.key.pem" rsa "Simulated Attestation RSA CA"

pem_block() { sed -e '/^$/d' "$1"; }

# key_xml ALGO(ec|rsa) ID
key_xml() {
  local kind=$1 id=$2 algo
  [ "$kind" = ec ] && algo=ecdsa || algo=rsa
  make_cert "key_${kind}_$id" "$work/${kind}_ca.pem" "$work/${kind}_ca.key" "$kind" "Attestation Key $id"
  echo "<Key algorithm=\"$algo\">"
  echo "<PrivateKey format=\"pem\">"
  pem_block "$work/key_${kind}_$id.key"
  echo "</PrivateKey>"
  echo "<CertificateChain>"
  echo "<NumberOfCertificates>3</NumberOfCertificates>"
  for c in "$work/key_${kind}_$id.pem" "$work/${kind}_ca.pem" "$work/prod_root.pem"; do
    echo "<Certificate format=\"pem\">"
    pem_block "$c"
    echo "</Certificate>"
  done
  echo "</CertificateChain>"
  echo "</Key>"
}

# keybox_file OUT ID...
keybox_file() {
  local out=$1 id
  shift
  mkdir -p "$(dirname "$out")"
  {
    echo '<?xml version="1.0"?>'
    echo "<AndroidAttestation>"
    echo "<NumberOfKeyboxes>$#</NumberOfKeyboxes>"
    for id in "$@"; do
      echo "<Keybox DeviceID=\"$id\">"
      key_xml ec "$id"
      key_xml rsa "$id"
      echo "</Keybox>"
    done
    echo "</AndroidAttestation>"
  } > "$out"
}

keybox_file "$repo/device/data/local/tmp/keybox.xml" mfgID_palduin_0000 mfgID_palduin_0001
keybox_file "$repo/device/data/local/tmp/strongbox_keybox.xml" strongbox_mfgID_palduin_0001
# The default phone's StrongBox: the chip's factory attestation key,
# certified by the production root.
openssl genrsa -out "$work/sb_key.pem" 2048 2>/dev/null
openssl req -new -key "$work/sb_key.pem" -subj "/O=Factory Suite/CN=Co-processor Attestation Key" -out "$work/sb.csr"
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,digitalSignature\n' > "$work/ext"
openssl x509 -req -in "$work/sb.csr" -CA "$work/prod_root.pem" -CAkey "$fix/prod_root.key.pem" -set_serial 0x5b01 \
  -days 7300 -sha256 -extfile "$work/ext" -outform DER -out "$work/sb_cert.der" 2>/dev/null
python3 - "$work" "$fix/prod_root.der" "$repo/device/sim/keymaster/strongbox.textproto" <<'PY'
import sys
work, root, out = sys.argv[1:]
def esc(b):
    return ''.join(chr(c) if 32 <= c < 127 and chr(c) not in '"\\' else '\\%03o' % c for c in b)
key = open(work + '/sb_key.pem', 'rb').read()
cert = open(work + '/sb_cert.der', 'rb').read()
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
echo "done: $(stat -c %s "$fix/prod_root.der") and $(stat -c %s "$fix/test_root.der") bytes"
