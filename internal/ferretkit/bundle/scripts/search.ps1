# ferretkit for Windows PowerShell 5.1 and PowerShell 7: one web or image
# search on Yahoo! JAPAN with the platform's HTTP client in this process.
#
#   powershell -NoProfile -File search.ps1 -Query 'consulta' [-Limit 8] [-Images] [-Snippets]
#
# The query is a parameter value and stays data: it is cleaned, URL-encoded
# and sent, never evaluated. The file is plain ASCII (Windows PowerShell 5.1
# reads a file without byte-order mark in the ANSI code page), so accented
# and Japanese text is built from code points.
[CmdletBinding()]
param(
  [Parameter(Mandatory = $true, Position = 0)][AllowEmptyString()][string]$Query,
  [Parameter(Position = 1)][string]$Limit = '8',
  [switch]$Images,
  [switch]$Snippets
)

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

$SearchOrigin = 'https://search.yahoo.co.jp'
$OwnHosts = @('search.yahoo.co.jp', 'rdsig.yahoo.co.jp', 'msp.c.yimg.jp')
$MaxBody = 5242880
$Separators = '[\u0000-\u001F\u007F-\u009F\s\u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]+'
$NoResult = @([string][char]0x898B + [char]0x3064 + [char]0x304B + [char]0x308A + [char]0x307E + [char]0x305B + [char]0x3093 + [char]0x3067 + [char]0x3057 + [char]0x305F,
  [string][char]0x4E00 + [char]0x81F4 + [char]0x3059 + [char]0x308B + [char]0x60C5 + [char]0x5831 + [char]0x306F + [char]0x3042 + [char]0x308A + [char]0x307E + [char]0x305B + [char]0x3093)
$Utf8 = New-Object System.Text.UTF8Encoding($false)

function Write-Bytes([System.IO.Stream]$Stream, [string]$Text) {
  $bytes = $Utf8.GetBytes($Text)
  $Stream.Write($bytes, 0, $bytes.Length)
  $Stream.Flush()
}

# Ends the run with the message on standard error.
function Stop-Search([string]$Message) {
  Write-Bytes ([Console]::OpenStandardError()) ($Message + "`n")
  exit 1
}

function Get-Clean([string]$Text) {
  return ([regex]::Replace($Text, $Separators, ' ')).Trim()
}

function Get-CodePointCount([string]$Text) {
  return $Text.Length - [regex]::Matches($Text, '[\uD800-\uDBFF][\uDC00-\uDFFF]').Count
}

# At most $N code points; a longer text keeps N-1 of them and an ellipsis.
function Get-Cut([string]$Text, [int]$N) {
  if ((Get-CodePointCount $Text) -le $N) { return $Text }
  $builder = New-Object System.Text.StringBuilder
  $count = 0
  $i = 0
  while ($i -lt $Text.Length -and $count -lt ($N - 1)) {
    if ([char]::IsHighSurrogate($Text[$i]) -and ($i + 1) -lt $Text.Length -and [char]::IsLowSurrogate($Text[$i + 1])) {
      [void]$builder.Append($Text.Substring($i, 2))
      $i += 2
    } else {
      [void]$builder.Append($Text[$i])
      $i += 1
    }
    $count += 1
  }
  return $builder.ToString() + [char]0x2026
}

function Get-Plain([string]$Fragment, [int]$N) {
  $text = [regex]::Replace($Fragment, '<[^>]*>', '')
  return Get-Cut (Get-Clean ([System.Net.WebUtility]::HtmlDecode($text))) $N
}

# An absolute http(s) address without user information that does not point
# back at the search engine.
function Test-Direct($Address) {
  if ($Address -isnot [string]) { return $false }
  $size = $Utf8.GetByteCount($Address)
  if ($size -lt 1 -or $size -gt 2048) { return $false }
  if ($Address -match '[\s<>\\\u0000-\u001F\u007F-\u009F]') { return $false }
  if ($Address -notmatch '^(?i)https?://[^/?#@]+([/?#]|$)') { return $false }
  $uri = $null
  if (-not [Uri]::TryCreate($Address, [UriKind]::Absolute, [ref]$uri)) { return $false }
  if ($uri.Scheme -ne 'http' -and $uri.Scheme -ne 'https') { return $false }
  if ($uri.UserInfo -ne '' -or [string]::IsNullOrEmpty($uri.Host)) { return $false }
  $hostName = $uri.Host.ToLowerInvariant().TrimEnd('.')
  return -not ($OwnHosts -contains $hostName)
}

function Get-Field($Value, [string]$Name) {
  if ($null -eq $Value -or $Value -is [string] -or $Value -is [array]) { return $null }
  $property = $Value.PSObject.Properties[$Name]
  if ($null -eq $property) { return $null }
  return $property.Value
}

function Get-Algos($Props) {
  $list = Get-Field $Props 'algos'
  if ($null -eq $list) { return @() }
  return @($list)
}

function Get-PageRows([string]$Page, [int]$Max) {
  $rows = New-Object System.Collections.ArrayList
  $start = [regex]::Match($Page, '(?i)<div\b[^>]*\bid="web"[^>]*>')
  if (-not $start.Success) { return $rows }
  $rest = $Page.Substring($start.Index + $start.Length)
  $end = $rest.IndexOf('</ol>', [StringComparison]::Ordinal)
  if ($end -ge 0) { $rest = $rest.Substring(0, $end) }
  $pieces = ([regex]'(?i)<li\b[^>]*>').Split($rest, 100)
  $seen = New-Object 'System.Collections.Generic.HashSet[string]'
  for ($i = 1; $i -lt $pieces.Length -and $rows.Count -lt $Max; $i++) {
    $a = [regex]::Match($pieces[$i], '(?is)^\s*<a\b[^>]*\bhref="([^"]+)"[^>]*>(.*?)</a>')
    if (-not $a.Success) { continue }
    $link = [System.Net.WebUtility]::HtmlDecode($a.Groups[1].Value)
    $title = Get-Plain $a.Groups[2].Value 120
    if (-not (Test-Direct $link) -or $seen.Contains($link) -or $title -eq '') { continue }
    [void]$seen.Add($link)
    $block = [regex]::Match($pieces[$i], '(?is)<div\b[^>]*>(.*?)</div>')
    $snippet = ''
    if ($block.Success) { $snippet = Get-Plain $block.Groups[1].Value 150 }
    [void]$rows.Add([pscustomobject]@{ Title = $title; Link = $link; Image = ''; Snippet = $snippet })
  }
  return $rows
}

function Get-ImageRows([string]$Page, [int]$Max) {
  $rows = New-Object System.Collections.ArrayList
  $m = [regex]::Match($Page, '(?is)<script\b[^>]*\bid=["'']__NEXT_DATA__["''][^>]*>(.*?)</script>')
  if (-not $m.Success) { return $rows }
  try { $data = $m.Groups[1].Value | ConvertFrom-Json } catch { return $rows }
  $props = Get-Field $data 'props'
  $items = @(Get-Algos (Get-Field (Get-Field $props 'initialProps') 'pageProps'))
  if ($items.Count -eq 0) { $items = @(Get-Algos (Get-Field $props 'pageProps')) }
  $seen = New-Object 'System.Collections.Generic.HashSet[string]'
  foreach ($item in $items) {
    if ($rows.Count -ge $Max) { break }
    $image = Get-Field (Get-Field $item 'original') 'url'
    $source = Get-Field $item 'refererUrl'
    if (-not (Test-Direct $image) -or -not (Test-Direct $source) -or $seen.Contains($image)) { continue }
    [void]$seen.Add($image)
    $rawTitle = Get-Field $item 'title'
    $title = ''
    if ($rawTitle -is [string]) { $title = Get-Plain $rawTitle 120 }
    if ($title -eq '') { $title = 'Imagem sem t' + [char]0x00ED + 'tulo' }
    [void]$rows.Add([pscustomobject]@{ Title = $title; Link = $source; Image = $image; Snippet = '' })
  }
  return $rows
}

# ---- arguments ----
$cleanQuery = Get-Clean $Query
if ($cleanQuery -eq '' -or (Get-CodePointCount $cleanQuery) -gt 1000) { Stop-Search ('Consulta inv' + [char]0x00E1 + 'lida.') }
if ($Limit -notmatch '^[0-9]{1,2}$' -or [int]$Limit -lt 1 -or [int]$Limit -gt 8) { Stop-Search ('Limite inv' + [char]0x00E1 + 'lido.') }
$max = [int]$Limit
$wantImages = $Images.IsPresent
$wantSnippets = $Snippets.IsPresent -and -not $wantImages

$path = '/search?p='
if ($wantImages) { $path = '/image/search?p=' }
$url = $SearchOrigin + $path + [Uri]::EscapeDataString($cleanQuery)

# ---- request ----
$connectFailed = 'A conex' + [char]0x00E3 + 'o segura com o buscador falhou. Verifique a rede e as permiss' + [char]0x00F5 + 'es do projeto.'
$bodyFailed = 'Resposta incompleta ou maior que 5 MiB.'
Add-Type -AssemblyName System.Net.Http
try {
  [Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12
} catch {
  # PowerShell 7 negotiates TLS by itself.
}
$handler = New-Object System.Net.Http.HttpClientHandler
$handler.AllowAutoRedirect = $false
$handler.UseCookies = $false
$handler.UseDefaultCredentials = $false
$handler.PreAuthenticate = $false
$client = New-Object System.Net.Http.HttpClient($handler)
$client.Timeout = [TimeSpan]::FromSeconds(14)
$cancel = New-Object System.Threading.CancellationTokenSource([TimeSpan]::FromSeconds(14))
$request = New-Object System.Net.Http.HttpRequestMessage([System.Net.Http.HttpMethod]::Get, $url)
try {
  $response = $client.SendAsync($request, [System.Net.Http.HttpCompletionOption]::ResponseHeadersRead, $cancel.Token).GetAwaiter().GetResult()
} catch {
  Stop-Search $connectFailed
}

$body = $null
$status = [int]$response.StatusCode
if ($status -eq 200) {
  try {
    $stream = $response.Content.ReadAsStreamAsync().GetAwaiter().GetResult()
    $buffer = New-Object byte[] 65536
    $memory = New-Object System.IO.MemoryStream
    while ($true) {
      $n = $stream.ReadAsync($buffer, 0, $buffer.Length, $cancel.Token).GetAwaiter().GetResult()
      if ($n -le 0) { break }
      $memory.Write($buffer, 0, $n)
      if ($memory.Length -gt $MaxBody) { throw 'too large' }
    }
    $body = $Utf8.GetString($memory.ToArray())
  } catch {
    $body = $null
  }
}
$response.Dispose()
$client.Dispose()
if ($status -ne 200) { Stop-Search ('O buscador retornou HTTP ' + $status + '.') }
if ($null -eq $body) { Stop-Search $bodyFailed }

# ---- result ----
if ($wantImages) { $rows = @(Get-ImageRows $body $max) } else { $rows = @(Get-PageRows $body $max) }
if ($rows.Count -eq 0) {
  foreach ($text in $NoResult) {
    if ($body.Contains($text)) { Stop-Search 'Nenhum resultado encontrado.' }
  }
  if ($body -match '(?i)captcha|unusual traffic') {
    Stop-Search ('O buscador pediu uma verifica' + [char]0x00E7 + [char]0x00E3 + 'o ou bloqueou a consulta. N' + [char]0x00E3 + 'o repita a consulta automaticamente.')
  }
  Stop-Search ('O buscador n' + [char]0x00E3 + 'o retornou resultados reconhec' + [char]0x00ED + 'veis. N' + [char]0x00E3 + 'o repita a consulta automaticamente.')
}

$out = New-Object System.Text.StringBuilder
if ($wantImages) { [void]$out.Append('Imagens para ') } else { [void]$out.Append('Resultados para ') }
[void]$out.Append($cleanQuery).Append("`n")
$number = 0
foreach ($row in $rows) {
  $number += 1
  [void]$out.Append("`n").Append($number).Append('. ').Append($row.Title).Append("`n")
  if ($wantImages) {
    [void]$out.Append('Imagem: ').Append($row.Image).Append("`nFonte: ").Append($row.Link).Append("`n")
  } else {
    [void]$out.Append($row.Link).Append("`n")
    if ($wantSnippets -and $row.Snippet -ne '') { [void]$out.Append($row.Snippet).Append("`n") }
  }
}
Write-Bytes ([Console]::OpenStandardOutput()) $out.ToString()
exit 0
