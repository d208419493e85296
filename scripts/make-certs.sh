#!/usr/bin/env bash
# Makes, once, a local certification authority and a server certificate that
# it signs for the agent's loopback host name, with the `openssl` command.
# Usage: scripts/make-certs.sh [folder]   (default: build/certs, or
# $OMBREL_CERT_DIR). Prints the folder. Run again, it keeps what is still
# good and remakes only what is missing, expired, or does not fit together.
#
#   ca.pem                 the authority to trust (browser, NSS database, clients)
#   ca-key.pem             its key: stays in the folder, never shared or committed
#   agent-cert.pem         the agent's certificate  (agent option cert=<file>)
#   agent-key.pem          the agent's key          (agent option key=<file>)
#
# The authority may sign names under "localhost" and loopback addresses
# only, so trusting it cannot vouch for any other site even if its key leaked.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

dir="${1:-${OMBREL_CERT_DIR:-$ROOT/build/certs}}"
name="${OMBREL_LOOPBACK_NAME:-agent.ombrel.localhost}"
command -v openssl >/dev/null || { echo "make-certs: the openssl command is missing" >&2; exit 1; }
umask 077
mkdir -p "$dir"
cd "$dir"

# Valid for at least another 30 days.
fresh() { openssl x509 -in "$1" -noout -checkend 2592000 >/dev/null 2>&1; }
# The certificate's public key is the key file's.
pair() {
  [ -s "$1" ] && [ -s "$2" ] &&
    [ "$(openssl x509 -in "$1" -noout -pubkey 2>/dev/null)" = "$(openssl pkey -in "$2" -pubout 2>/dev/null)" ]
}

if ! { pair ca.pem ca-key.pem && fresh ca.pem; }; then
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 3650 \
    -keyout ca-key.pem.new -out ca.pem.new -subj "/CN=Ombrel local CA $(hostname)" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,permitted;IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF" \
    2>/dev/null
  mv ca-key.pem.new ca-key.pem
  mv ca.pem.new ca.pem
  rm -f agent-cert.pem  # signed by the old authority
  echo "make-certs: new local CA in $dir/ca.pem" >&2
fi

if ! { pair agent-cert.pem agent-key.pem && fresh agent-cert.pem &&
  openssl verify -CAfile ca.pem agent-cert.pem >/dev/null 2>&1 &&
  openssl x509 -in agent-cert.pem -noout -checkhost "$name" 2>/dev/null | grep -q 'does match'; }; then
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
    -keyout agent-key.pem.new -out agent.csr -subj "/CN=$name" 2>/dev/null
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectAltName=DNS:$name,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1" \
    "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" >agent.ext
  # Browsers refuse server certificates valid for more than 398 days.
  openssl x509 -req -in agent.csr -CA ca.pem -CAkey ca-key.pem -set_serial "0x$(openssl rand -hex 16)" \
    -days 397 -sha256 -extfile agent.ext -out agent-cert.pem.new 2>/dev/null
  mv agent-key.pem.new agent-key.pem
  mv agent-cert.pem.new agent-cert.pem
  rm -f agent.csr agent.ext
  echo "make-certs: new certificate for $name in $dir/agent-cert.pem" >&2
fi
chmod 644 ca.pem agent-cert.pem
echo "$dir"
