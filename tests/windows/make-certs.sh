#!/usr/bin/env bash
# Certificates for the Windows trust tests, made fresh for each run and dated from now, each
# with one fault: written as DER into the folder given.
#   trusted-ca.der   a CA the test adds to the machine's root store for the run
#   good.der         for tidemark.test (and 127.0.0.1), issued by that CA, valid now
#   expired.der      the same, its validity over a day ago
#   future.der       the same, valid only from tomorrow
#   client-only.der  the same, for client authentication alone
#   stranger-ca.der  a CA nobody trusts, and stranger.der issued by it
#   self.der         self-signed for tidemark.test
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
cd "$work"

stamp() { date -u -d "$1" +%Y%m%d%H%M%SZ; }

ca() {  # name
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 30 \
    -subj "/CN=Tidemark Test $1" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl x509 -in "$1.pem" -outform DER -out "$out/$1.der"
}

leaf() {  # name ca start end usage
  mkdir -p "db-$1"
  : >"db-$1/index.txt"
  cat >"$1.cnf" <<CNF
[ca]
default_ca = this
[this]
database = db-$1/index.txt
new_certs_dir = db-$1
serial = db-$1/serial
default_md = sha256
policy = anything
copy_extensions = none
x509_extensions = ext
[anything]
commonName = supplied
[ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = $5
subjectAltName = DNS:tidemark.test,IP:127.0.0.1
CNF
  openssl rand -hex 8 >"db-$1/serial"
  openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "/CN=tidemark.test" 2>/dev/null
  openssl ca -batch -config "$1.cnf" -cert "$2.pem" -keyfile "$2.key" -in "$1.csr" \
    -startdate "$(stamp "$3")" -enddate "$(stamp "$4")" -out "$1.pem" 2>/dev/null
  openssl x509 -in "$1.pem" -outform DER -out "$out/$1.der"
}

ca trusted-ca
ca stranger-ca
leaf good trusted-ca "-1 day" "+20 days" serverAuth
leaf expired trusted-ca "-10 days" "-1 day" serverAuth
leaf future trusted-ca "+1 day" "+20 days" serverAuth
leaf client-only trusted-ca "-1 day" "+20 days" clientAuth
leaf stranger stranger-ca "-1 day" "+20 days" serverAuth
openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 20 \
  -subj "/CN=tidemark.test" -addext subjectAltName=DNS:tidemark.test 2>/dev/null
openssl x509 -in self.pem -outform DER -out "$out/self.der"
