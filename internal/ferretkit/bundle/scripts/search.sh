#!/bin/sh
# ferretkit for macOS: one web or image search on Yahoo! JAPAN with the
# system's curl; parser.cjs, under the system's JavaScript engine, turns the
# response into the printed list.
#
#   /bin/sh search.sh 'consulta' [pages|images] [1-8]
#
# The query is data only: it reaches curl and osascript as one argument each
# and is never part of a command line that a shell parses again.
set -u

usage="Use: search.sh 'consulta' [pages|images] [1-8]"
if [ "$#" -lt 1 ] || [ "$#" -gt 3 ]; then
  printf '%s\n' "$usage" >&2
  exit 1
fi
query=$1
kind=${2:-pages}
limit=${3:-8}
case $kind in
  pages) path=/search ;;
  images) path=/image/search ;;
  *) printf '%s\n' "$usage" >&2; exit 1 ;;
esac
case $limit in
  [1-8]) ;;
  *) printf '%s\n' 'Limite inválido.' >&2; exit 1 ;;
esac

here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd) || exit 1
parser=$here/parser.cjs
if [ ! -f "$parser" ] || [ ! -x /usr/bin/osascript ] || [ ! -x /usr/bin/curl ]; then
  printf '%s\n' 'Ferramentas do sistema indisponíveis (osascript, curl ou parser.cjs).' >&2
  exit 1
fi

# Prints the text after the first line of a parser answer, on stdout for
# "ok" and on stderr (exit 1) for "error".
answer() {
  status=$(printf '%s\n' "$1" | sed -n '1p')
  text=$(printf '%s\n' "$1" | sed '1d')
  if [ "$status" = ok ]; then
    printf '%s\n' "$text"
    return 0
  fi
  if [ -z "$text" ]; then text='Não foi possível concluir a busca.'; fi
  printf '%s\n' "$text" >&2
  return 1
}

reply=$(/usr/bin/osascript -l JavaScript "$parser" query "$query") || {
  printf '%s\n' 'Não foi possível executar o parser.' >&2
  exit 1
}
cleaned=$(answer "$reply") || exit 1

body=$(mktemp "${TMPDIR:-/tmp}/ferretkit.XXXXXX") || exit 1
trap 'rm -f "$body"' EXIT
trap 'exit 1' HUP INT TERM

# -q first: no .curlrc may add options. No -L: a redirect is an answer.
code=$(/usr/bin/curl -q --silent --proto '=https' --max-time 14 --max-filesize 5242880 \
  --get --data-urlencode "p=$cleaned" --output "$body" --write-out '%{http_code}' \
  "https://search.yahoo.co.jp$path")
rc=$?
case $rc in
  0) ;;
  63) printf '%s\n' 'Resposta incompleta ou maior que 5 MiB.' >&2; exit 1 ;;
  *)
    if [ -n "$code" ] && [ "$code" != 000 ]; then
      printf '%s\n' 'Resposta incompleta ou maior que 5 MiB.' >&2
    else
      printf '%s\n' 'A conexão segura com o buscador falhou. Verifique a rede e as permissões do projeto.' >&2
    fi
    exit 1
    ;;
esac
size=$(wc -c <"$body" | tr -d ' ')
if [ "$size" -gt 5242880 ]; then
  printf '%s\n' 'Resposta incompleta ou maior que 5 MiB.' >&2
  exit 1
fi
printf '\n%s\n' "$code" >>"$body"

reply=$(/usr/bin/osascript -l JavaScript "$parser" parse "$body" "$kind" "$limit" "$cleaned") || {
  printf '%s\n' 'Não foi possível executar o parser.' >&2
  exit 1
}
answer "$reply"
